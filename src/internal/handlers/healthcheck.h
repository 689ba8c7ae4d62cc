// The liveness and readiness probes, "/livez" and "/readyz".
#pragma once

#include "internal/health/health.h"
#include "platform/http/request.h"
#include "platform/http/response_writer.h"

namespace mux {
class Router;
}

namespace internal::handlers {

class Healthcheck {
 public:
  explicit Healthcheck(const health::Health& health) : health_(health) {}

  // GET and HEAD "/livez" and "/readyz".
  void RegisterRoutes(mux::Router& router) const;
  // 200 while the flag is true, 503 while it is false; empty body, never cached.
  void HandleLivez(http::ResponseWriter& w, http::Request& r) const;
  void HandleReadyz(http::ResponseWriter& w, http::Request& r) const;

 private:
  const health::Health& health_;
};

inline Healthcheck NewHealthcheckHandler(const health::Health& health) {
  return Healthcheck(health);
}

}  // namespace internal::handlers
