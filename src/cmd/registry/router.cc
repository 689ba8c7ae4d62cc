/*
 * Assembles the service's HTTP routing. NewRouterTree builds a root router with two "/"
 * sub-routers, a public one (health probes, console) and a restricted one with prefix sub-routers
 * for each route set. BuildService creates the handlers, mounts each on its sub-router and keeps
 * them alive in Service next to the tree. InstallMiddleware runs last because the restricted chain
 * is put only around routes the restricted branch already holds. Anything mounted there after it
 * would run without recovery, authentication or authorization.
 */
#include "cmd/registry/router.h"

#include "cmd/registry/api_keys.h"
#include "cmd/registry/auth.h"
#include "internal/handlers/console.h"
#include "internal/handlers/healthcheck.h"
#include "internal/handlers/index.h"
#include "internal/handlers/registry/metrics_handler.h"
#include "kivoCloud/auth/authorization/group/permission.h"
#include "kivoCloud/middleware/chain.h"
#include "klog/klog.h"
#include "registry/file_server/file_server.h"
#include "registry/handlers/registry.h"
#include "registry/handlers/scrub.h"
#include "registry/http_common/middleware.h"
#include "registry/log_server/log_server.h"

namespace cmd::registry {

RouterTree NewRouterTree(const internal::health::Health& health) {
  RouterTree tree;
  tree.root = mux::NewRouter();
  // The metrics middleware is added on the root before any other router-level middleware, so it
  // sees every request, public or restricted.
  tree.root->Use(internal::handlers::registry::MetricsHandler);

  // Both branches match the prefix "/". The public branch is created first, so its routes are
  // tried before any restricted route.
  tree.public_branch = &tree.root->PathPrefix("/").Subrouter();
  internal::handlers::NewHealthcheckHandler(health).RegisterRoutes(*tree.public_branch);
  internal::handlers::RegisterConsoleRoutes(*tree.public_branch);

  tree.restricted = &tree.root->PathPrefix("/").Subrouter();
  tree.admin = &tree.restricted->PathPrefix("/admin").Subrouter();
  tree.restricted->HandleFunc("/", internal::handlers::Index).Methods("GET");
  tree.registry = &tree.restricted->PathPrefix("/registry").Subrouter();
  tree.download = &tree.restricted->PathPrefix("/download").Subrouter();
  tree.files = &tree.restricted->PathPrefix("/files").Subrouter();
  // This is a second "/" sub-router, created after "/registry", "/download" and "/files", so the
  // log server's routes are tried only after those prefixes.
  tree.logs = &tree.restricted->PathPrefix("/").Subrouter();
  return tree;
}

errors::Result<Service> BuildService(const Options& opts, const internal::health::Health& health,
                                     std::shared_ptr<registry_logic::RegistryLogic> logic,
                                     const std::string& version, const std::string& base_path,
                                     std::shared_ptr<fileslogsloader::LogsAndFilesBackend> logs) {
  Service service;
  service.tree = NewRouterTree(health);
  RouterTree& tree = service.tree;
  std::shared_ptr<Auth> auth;
  // A failure of authentication's settings returns at once with nothing mounted; the caller gets
  // only the error.
  if (opts.enable_auth) {
    auto made = Auth::New(opts, base_path);
    if (!made) return std::unexpected(made.error());
    auth = std::move(*made);
    service.handlers.push_back(auth);
  }
  std::shared_ptr<ApiKeys> api_keys;
  // API keys need authentication as well; enable_api_keys alone mounts nothing. Their public
  // routes go on the public branch, outside the restricted chain.
  if (opts.enable_auth && opts.enable_api_keys) {
    auto made = ApiKeys::New(opts, base_path);
    if (!made) return std::unexpected(made.error());
    api_keys = std::move(*made);
    api_keys->MountPublic(*tree.public_branch);
    service.handlers.push_back(api_keys);
  }
  // Without authentication the registry handlers get a null filter.
  std::shared_ptr<handlers::ResourceFilter> filter = auth ? auth->TemplateFilter() : nullptr;
  auto registry = std::make_shared<handlers::Registry>(logic, version, filter);
  auto registry_v2 = std::make_shared<handlers::RegistryV2>(registry, filter);
  auto download = std::make_shared<handlers::Download>(logic);
  registry->RegisterRoutes(*tree.registry);
  registry_v2->RegisterRoutes(*tree.registry);
  download->RegisterRoutes(*tree.download);
  service.handlers.insert(service.handlers.end(), {registry, registry_v2, download});
  if (logs) {  // one store serves both route sets
    auto files = std::make_shared<file_server::FileServer>(logs);
    auto log = std::make_shared<log_server::LogServer>(logs);
    files->RegisterRoutes(*tree.files);
    log->RegisterRoutes(*tree.logs);
    service.handlers.insert(service.handlers.end(), {files, log});
  }

  // The restricted API key routes are mounted after the registry, download, file and log routes
  // but still before InstallMiddleware, so the chain covers them.
  if (api_keys) api_keys->MountRestricted(*tree.restricted);

  // Every route of the restricted branch exists from here on.
  if (auth) {
    auth->MountAdmin(*tree.admin);
    // The scrub rate option is in MiB a second, converted here to bytes: 2 gives 2 * 1024 * 1024 =
    // 2097152. Scrub is mounted only with authentication.
    auto scrub = std::make_shared<handlers::Scrub>(logic, opts.scrub_rate_mib * 1024 * 1024);
    scrub->RegisterRoutes(*tree.admin);
    service.handlers.push_back(scrub);
    klog::Info("registering router permissions");
    kivoCloud::auth::authorization::group::RegisterPermissions(*tree.restricted);
  }
  InstallMiddleware(tree, opts);
  return service;
}

void InstallMiddleware(RouterTree& tree, const Options& opts) {
  // Recovery is always the first link. Authorization is added only inside the enable_auth branch,
  // so enable_authorization without enable_auth adds nothing.
  kivoCloud::middleware::Chain chain({http_common::RecoverHandler});
  if (opts.enable_auth) {
    chain.Append(http_common::AuthHandler);
    if (opts.enable_authorization) chain.Append(http_common::AuthorizationHandler);
  }
  chain.RegisterAllRoutesToMiddleware(*tree.restricted);

  // These go on the root, so they also wrap the public branch; the access log is added only with
  // access_logs.
  if (opts.access_logs) tree.root->Use(http_common::Log);
  tree.root->Use(http_common::CorsHandler);
  tree.root->Use(http_common::JsonHeader);
}

}  // namespace cmd::registry
