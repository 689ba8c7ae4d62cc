// The service's router: a public branch (probes, hand/shake) tried first, then the restricted
// branch with every other route, each sub-router in the order the service mounts its handlers.
#pragma once

#include <memory>
#include <string>

#include "cmd/registry/options.h"
#include "internal/health/health.h"
#include "platform/errors/errors.h"
#include "platform/mux/mux.h"
#include "registry/fileslogsloader/loader.h"
#include "registry/registry_logic/registry_logic.h"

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

// The service's router with every handler mounted; the handlers live as long as this.
struct Service {
  RouterTree tree;
  std::vector<std::shared_ptr<const void>> handlers;
};

// Builds the tree and mounts every handler. With enable-auth it also wires authentication and
// authorization (stores under base_path), mounts the "/admin" routes and registers the route
// permissions; then it installs the middleware. Errors are those of authentication's settings
// (a refused root token, proxy headers without trusted proxies), fatal at start-up.
// logs serves the file server and log server routes; without it they are not mounted.
errors::Result<Service> BuildService(
    const Options& opts, const internal::health::Health& health,
    std::shared_ptr<registry_logic::RegistryLogic> logic, const std::string& version,
    const std::string& base_path,
    std::shared_ptr<fileslogsloader::LogsAndFilesBackend> logs = nullptr);

// Builds the tree with the probes and the index page mounted.
RouterTree NewRouterTree(const internal::health::Health& health);

// Puts the restricted chain (recovery, then authentication and authorization as enabled) around
// every route the restricted branch holds now, and adds the router-level middleware after the
// metrics: the access log (with access_logs), CORS and the JSON content type.
void InstallMiddleware(RouterTree& tree, const Options& opts);

}  // namespace cmd::registry
