/*
 * Runs the HTTP server on its own thread and blocks the caller until ctx ends or serving fails.
 * The serving thread reports a failure through ErrorSlot, a mutex and condition variable holding
 * the first error only. ServeUntilDone waits on it, then either returns that error or runs
 * GracefulShutdown: readiness off, before_close, then the server's shutdown under the configured
 * timeout. In both paths the server is closed and the thread joined before returning.
 * StartMetricsListener serves the metrics on a detached thread and ends the process when that
 * listener returns.
 */
#include "cmd/registry/serve.h"

#include <condition_variable>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <optional>
#include <thread>

#include "internal/handlers/registry/metrics_handler.h"
#include "kivoCloud/appUtils/tls_server.h"
#include "kivoCloud/utils/crash.h"
#include "klog/klog.h"
#include "platform/fmt/fmt.h"
#include "platform/http/server.h"
#include "platform/http/tls.h"

namespace cmd::registry {
namespace {

// A one-slot queue from the serving task to the start-up sequence.
class ErrorSlot {
 public:
  void Put(errors::Error err) {
    std::lock_guard lock(mu_);
    // Only the first error is kept; later ones are dropped, but waiters are still woken.
    if (!err_) err_ = std::move(err);
    cv_.notify_all();
  }
  // Waits until an error arrives or ctx ends; the error, or nullopt when ctx ended first.
  std::optional<errors::Error> Wait(const context::Context& ctx) {
    // The callback takes the lock before notifying, so the wake-up cannot fall between the
    // waiter's predicate check and its sleep.
    auto reg = ctx.OnDone([this] {
      std::lock_guard lock(mu_);
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return static_cast<bool>(err_) || ctx.Done(); });
    // When an error and the end of ctx are both present, the error wins and no graceful shutdown
    // runs.
    if (err_) return err_;
    return std::nullopt;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  errors::Error err_;
};

errors::Error GracefulShutdown(const Options& opts, internal::health::Health& health,
                               http::Server& server,
                               const std::function<void(const context::Context&)>& before_close) {
  // Readiness is cleared first, so probes report not ready while in-flight requests finish.
  health.SetReadyz(false);
  klog::Infof("Shutdown signal received, terminating gracefully within %s",
              opts.graceful_shutdown_timeout);
  // One deadline covers both before_close and the server's shutdown. Whatever time before_close
  // uses is taken from the shutdown.
  auto [deadline, cancel] =
      context::WithTimeout(context::Background(), opts.graceful_shutdown_timeout);
  if (before_close) before_close(deadline);
  errors::Error err = server.Shutdown(deadline);
  cancel();
  if (err) return fmt::Errorf("failed to shutdown gracefully: %w", err);
  return {};
}

}  // namespace

errors::Error ServeUntilDone(const context::Context& ctx, const Options& opts,
                             internal::health::Health& health, http::Handler handler,
                             const std::function<void(const context::Context&)>& before_close) {
  http::ServerOptions server_options;
  server_options.ErrorLog = [](const std::string& line) { klog::Errorf("%s", line); };
  if (opts.use_https) {
    kivoCloud::cent_common::ServerTLSConfig tls;
    tls.CertPath = opts.server_cert;
    tls.CertKeyPath = opts.server_key;
    tls.CAFilePath = opts.ca_cert;
    tls.CRLFile = opts.crl;
    tls.AuthenticateClients = opts.enable_auth;
    tls.MinTLSVersion = opts.min_tls_version;
    tls.MaxTLSVersion = opts.max_tls_version;
    tls.CipherSuitNames = opts.cipher_suites;
    // Clients must present certificates only when authentication is enabled.
    server_options.TLS = kivoCloud::appUtils::SetTLS(tls);
  }
  // The TLS context pointer is copied here because server_options is moved into the server below.
  // The serving thread needs it to configure HTTP/2.
  std::shared_ptr<SSL_CTX> tls_context = server_options.TLS;
  http::Server server(opts.listen_addr, std::move(handler), std::move(server_options));
  ErrorSlot serving_error;
  // The thread captures locals by reference; they outlive it because it is joined before this
  // function returns.
  std::thread serving([&] {
    kivoCloud::utils::HandleCrash([&] {
      if (opts.use_https) {
        klog::Info("Using tls");
        // When HTTP/2 cannot be configured, the error is reported and the thread ends without
        // listening.
        if (errors::Error err = http::ConfigureHTTP2(tls_context.get())) {
          serving_error.Put(fmt::Errorf("failed to configure http2 server: %w", err));
          return;
        }
        std::cout << "Starting TLS registry server on " << opts.listen_addr << std::endl;
      } else {
        klog::Info("!! Not Using tls");
        klog::Infof("Starting registry server on %s", opts.listen_addr);
      }
      errors::Error err = server.ListenAndServe();
      // ErrServerClosed is what ListenAndServe returns after Shutdown or Close, so it is not
      // reported as a failure.
      if (err && !errors::Is(err, http::ErrServerClosed)) serving_error.Put(err);
    });
  });

  std::optional<errors::Error> failed = serving_error.Wait(ctx);
  errors::Error result;
  if (failed) {
    health.SetReadyz(false);
    result = *failed;
  } else {
    result = GracefulShutdown(opts, health, server, before_close);
  }
  (void)server.Close();
  serving.join();
  return result;
}

void StartMetricsListener(const Options& opts) {
  // A metrics port of 9090 gives ":9090", all interfaces.
  std::string addr = fmt::Sprintf(":%d", opts.metrics_port);
  // The address and path are captured by value because the thread is detached and never joined.
  std::thread([addr, path = opts.metrics_path] {
    kivoCloud::utils::HandleCrash([&] {
      // Any return from the metrics listener is treated as fatal. The log is flushed before
      // exiting with status 1 so the message is not lost.
      errors::Error err = internal::handlers::registry::ListenAndServeMetrics(addr, path);
      klog::Errorf("failed to start metrics server on port %q and path %q: %s", addr, path, err);
      klog::Flush();
      std::exit(1);
    });
  }).detach();
}

}  // namespace cmd::registry
