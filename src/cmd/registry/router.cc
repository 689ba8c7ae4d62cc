#include "cmd/registry/router.h"

#include "internal/handlers/healthcheck.h"
#include "internal/handlers/index.h"
#include "internal/handlers/registry/metrics_handler.h"
#include "kivoCloud/middleware/chain.h"
#include "registry/http_common/middleware.h"

namespace cmd::registry {

RouterTree NewRouterTree(const internal::health::Health& health) {
  RouterTree tree;
  tree.root = mux::NewRouter();
  tree.root->Use(internal::handlers::registry::MetricsHandler);

  tree.public_branch = &tree.root->PathPrefix("/").Subrouter();
  internal::handlers::NewHealthcheckHandler(health).RegisterRoutes(*tree.public_branch);

  tree.restricted = &tree.root->PathPrefix("/").Subrouter();
  tree.admin = &tree.restricted->PathPrefix("/admin").Subrouter();
  tree.restricted->HandleFunc("/", internal::handlers::Index).Methods("GET");
  tree.registry = &tree.restricted->PathPrefix("/registry").Subrouter();
  tree.download = &tree.restricted->PathPrefix("/download").Subrouter();
  tree.files = &tree.restricted->PathPrefix("/files").Subrouter();
  tree.logs = &tree.restricted->PathPrefix("/").Subrouter();
  return tree;
}

void InstallMiddleware(RouterTree& tree, const Options& opts) {
  kivoCloud::middleware::Chain chain({http_common::RecoverHandler});
  if (opts.enable_auth) {
    chain.Append(http_common::AuthHandler);
    if (opts.enable_authorization) chain.Append(http_common::AuthorizationHandler);
  }
  chain.RegisterAllRoutesToMiddleware(*tree.restricted);

  if (opts.access_logs) tree.root->Use(http_common::Log);
  tree.root->Use(http_common::CorsHandler);
  tree.root->Use(http_common::JsonHeader);
}

}  // namespace cmd::registry
