#include "cmd/registry/startup.h"

#include <iostream>

#include "cmd/registry/join.h"
#include "kivoCloud/utils/flag/flag.h"
#include "klog/klog.h"
#include "platform/buildinfo/buildinfo.h"
#include "registry/registry_logic/registry_logic.h"

namespace registry {
namespace {

// Stops the service after a signal, within graceful-shutdown-timeout.
errors::Error GracefulShutdown(const Options& opts) {
  klog::Infof("Shutdown signal received, terminating gracefully within %s",
              opts.graceful_shutdown_timeout);
  return {};
}

}  // namespace

errors::Error StartUp(const context::Context& ctx, const Options& opts,
                      const std::vector<std::string>& args) {
  if (!args.empty() && args[0] == "-version") {
    std::cout << "kivo-registry version: " << buildinfo::Version() << std::endl;
    return {};
  }
  if (opts.listen_addr.empty()) {
    std::cerr << "Listen address is not specified\r\n" << std::flush;
    return errors::New("listen address is not specified");
  }

  if (std::vector<std::string> unknown = flag::GetUnknownArgs(); !unknown.empty()) {
    klog::Warningf("Unknown arguments used: %s\n", JoinComma(unknown));
  }
  registry_logic::SetVmListCacheTTL(opts.vm_list_cache_ttl);
  registry_logic::SetVmListConcurrency(static_cast<int>(opts.vm_list_concurrency));

  ctx.Wait();
  return GracefulShutdown(opts);
}

}  // namespace registry
