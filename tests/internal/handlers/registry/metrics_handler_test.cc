/*
 * Sends requests through a router wrapped in MetricsHandler, then reads the metrics exposition to
 * see which requests were timed and with what status. Each matched route adds one duration sample
 * labelled by method, status and route, and a path no route matches adds no series.
 */
#include "internal/handlers/registry/metrics_handler.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "internal/registry/metrics/metrics.h"
#include "platform/fmt/fmt.h"
#include "platform/http/recorder.h"
#include "platform/http/request.h"
#include "platform/mux/mux.h"

namespace {

std::string Exposition() {
  http::ResponseRecorder w;
  auto r = http::NewRequest("GET", "/metrics");
  internal::handlers::registry::ServeMetrics(w, r);
  return w.Body;
}

TEST(MetricsHandler, TimesMatchedRequestsWithTheirStatus) {
  // The metrics are registered first so that their series appear in the exposition.
  internal::registry::metrics::RegisterMetrics();
  auto router = mux::NewRouter();
  router->Use(internal::handlers::registry::MetricsHandler);
  router->HandleFunc("/registry/status",
                     [](http::ResponseWriter& w, http::Request&) { (void)w.Write("{}"); });
  // "/silent" writes nothing and sets no status, and it is recorded with status "0".
  router->HandleFunc("/silent", [](http::ResponseWriter&, http::Request&) {});
  router->HandleFunc("/boom", [](http::ResponseWriter& w, http::Request&) {
    w.WriteHeader(418);
    // The handler sets 418 and then throws. The exception passes out of ServeHTTP, yet the 418 is
    // still recorded.
    throw std::runtime_error("boom");
  });
  for (const char* path : {"/registry/status", "/silent", "/nowhere"}) {
    http::ResponseRecorder w;
    auto r = http::NewRequest("GET", path);
    router->ServeHTTP(w, r);
  }
  {
    http::ResponseRecorder w;
    auto r = http::NewRequest("POST", "/boom");
    EXPECT_THROW(router->ServeHTTP(w, r), std::runtime_error);
  }

  std::string text = Exposition();
  const char* series =
      "kivo_registry_http_api_request_duration_count{method=\"%s\",status=\"%s\","
      "url=\"%s\"} 1\n";
  for (auto [method, status, url] : {std::tuple{"GET", "200", "/registry/status"},
                                     {"GET", "0", "/silent"},
                                     {"POST", "418", "/boom"}}) {
    EXPECT_NE(text.find(fmt::Sprintf(series, method, status, url)), std::string::npos)
        << url << "\n"
        << text;
  }
  EXPECT_EQ(text.find("/nowhere"), std::string::npos);
  // With no S3 use in this test, the bytes-read counter still shows, at 0.
  EXPECT_NE(text.find("kivo_registry_backend_s3_total_bytes_read 0"), std::string::npos);
  // The duration histogram's buckets include one bounded at 0.005.
  EXPECT_NE(text.find("le=\"0.005\""), std::string::npos);
}

}  // namespace
