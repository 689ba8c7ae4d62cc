// The service's router: a public branch (probes, hand/shake) tried first, then the restricted
// branch with every other route, each sub-router in the order the service mounts its handlers.
#pragma once

#include <memory>

#include "cmd/registry/options.h"
#include "internal/health/health.h"
#include "platform/mux/mux.h"

namespace cmd::registry {

struct RouterTree {
  std::shared_ptr<mux::Router> root;  // with the metrics middleware
  mux::Router* public_branch = nullptr;
  mux::Router* restricted = nullptr;
  mux::Router* admin = nullptr;     // "/admin": permission groups and resources
  mux::Router* registry = nullptr;  // "/registry": the template API
  mux::Router* download = nullptr;  // "/download": file downloads
  mux::Router* files = nullptr;     // "/files": the file server
  mux::Router* logs = nullptr;      // "/": the log server
};

// Builds the tree with the probes and the index page mounted.
RouterTree NewRouterTree(const internal::health::Health& health);

// Puts the restricted chain (recovery, then authentication and authorization as enabled) around
// every route the restricted branch holds now, and adds the router-level middleware after the
// metrics: the access log (with access_logs), CORS and the JSON content type.
void InstallMiddleware(RouterTree& tree, const Options& opts);

}  // namespace cmd::registry
