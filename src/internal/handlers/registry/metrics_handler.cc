/*
 * Wraps API handlers so that each request's duration and final status reach the request-duration
 * histogram, and serves the gathered metrics on a listener of their own. A wrapping writer notes
 * the status the handler sends. An Observation reads that status and records it when its scope
 * ends, whether the handler returned or threw.
 */
#include "internal/handlers/registry/metrics_handler.h"

#include <chrono>
#include <string>

#include "internal/registry/metrics/metrics.h"
#include "internal/wrapper/wrapper.h"
#include "platform/http/request.h"
#include "platform/http/server.h"
#include "platform/mux/mux.h"
#include "platform/prometheus/registry.h"
#include "platform/prometheus/text_format.h"

namespace internal::handlers::registry {
namespace {

// Records the observation on every way out of the handler, an exception included.
class Observation {
 public:
  Observation(const http::Request& r, const wrapper::ResponseWriter& w)
      : r_(r), w_(w), start_(std::chrono::steady_clock::now()) {}
  // The status is read at destruction, so it is the last one the handler set, or 0 when it wrote
  // neither header nor body.
  ~Observation() {
    std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start_;
    // The path is used as received, so each distinct path forms its own labelled series.
    internal::registry::metrics::HttpApiRequestDurationHist
        ->WithLabelValues(r_.Method, r_.URL.Path, std::to_string(w_.GetStatusCode()))
        .Observe(elapsed.count());
  }

 private:
  const http::Request& r_;
  const wrapper::ResponseWriter& w_;
  std::chrono::steady_clock::time_point start_;
};

}  // namespace

http::Handler MetricsHandler(http::Handler next) {
  return [next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    // A flushable writer gets the streaming wrapper, so handlers that flush can still do so
    // through it.
    if (w.CanFlush()) {
      wrapper::StreamingResponseWriter wrapped(w);
      // Declared after wrapped, so it is destroyed first while the writer it reads is still alive.
      Observation observe(r, wrapped);
      next(wrapped, r);
    } else {
      wrapper::ResponseWriter wrapped(w);
      Observation observe(r, wrapped);
      next(wrapped, r);
    }
  };
}

void ServeMetrics(http::ResponseWriter& w, http::Request&) {
  // The whole text is built before anything is written, which is what lets Content-Length be set
  // exactly.
  std::string text = prometheus::FormatText(prometheus::DefaultRegistry().Gather());
  w.Header().Set("Content-Type", std::string(prometheus::kTextContentType));
  w.Header().Set("Content-Length", std::to_string(text.size()));
  (void)w.Write(text);
}

errors::Error ListenAndServeMetrics(const std::string& addr, const std::string& path) {
  auto router = std::make_shared<mux::Router>();
  router->HandleFunc(path, ServeMetrics);
  http::Server server(
      addr, [router](http::ResponseWriter& w, http::Request& r) { router->ServeHTTP(w, r); });
  return server.ListenAndServe();
}

}  // namespace internal::handlers::registry
