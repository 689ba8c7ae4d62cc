// The registry's entry: defines and reads the options, then runs the start-up sequence under
// the crash guard until SIGINT or SIGTERM.
#include <string>
#include <vector>

#include "cmd/registry/options.h"
#include "cmd/registry/signal_context.h"
#include "cmd/registry/startup.h"
#include "internal/health/health.h"
#include "internal/registry/metrics/metrics.h"
#include "kivoCloud/utils/crash.h"
#include "kivoCloud/utils/flag/flag.h"
#include "klog/klog.h"
#include "platform/buildinfo/buildinfo.h"
#include "registry/utils/plain_logger.h"

namespace {

// The main routine: runs the start-up sequence with a context that ends on SIGINT or SIGTERM
// and turns its outcome into the exit status.
int Run(const cmd::registry::Options& opts, internal::health::Health& health,
        const std::vector<std::string>& args) {
  klog::Infof("Starting Kivo Registry Version: %s", buildinfo::Version());
  cmd::registry::SignalContext signals;
  errors::Error err = kivoCloud::utils::HandleCrash(
      [&] { return cmd::registry::StartUp(signals.Context(), opts, health, args); });
  if (err) {
    klog::Error(err.Message());
    klog::Flush();
    return 1;
  }
  klog::Info("Exited gracefully");
  klog::Flush();
  signals.Stop();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  internal::registry::metrics::RegisterMetrics();
  static internal::health::Health health;
  health.SetLivez(true);
  static cmd::registry::Options opts;  // bound to the process-wide flag set
  cmd::registry::DefineOptions(opts);
  std::vector<std::string> args(argv + 1, argv + argc);
  // A parse error has already been printed with the usage; what was parsed applies.
  flag::CommandLine().Parse(args);
  if (errors::Error err = flag::SetFlagsFromEnv("KIVO", flag::CommandLine())) {
    klog::Errorf("failed to set flags from env: %w", err);
    klog::Flush();
    return 1;
  }
  flag::CommandLine().Set("alsologtostderr", "true");
  utils::PlainLogger().SetOutput(nullptr);
  return Run(opts, health, args);
}
