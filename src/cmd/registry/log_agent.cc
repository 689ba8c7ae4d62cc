/*
 * Creates and runs the central log agent. Start reads the log directory from the log_dir flag and
 * works out the server address, ending the process on failure. It then starts a jthread that waits
 * kStartDelay before running the agent under the crash handler. Stop ends that thread first, then
 * the agent.
 */
#include "cmd/registry/log_agent.h"

#include <condition_variable>
#include <cstdlib>
#include <mutex>

#include "kivoCloud/utils/crash.h"
#include "kivoCloud/utils/flag/flag.h"
#include "klog/klog.h"
#include "platform/fmt/fmt.h"

namespace cmd::registry {

namespace {

constexpr auto kStartDelay = std::chrono::seconds(15);

[[noreturn]] void Exit(const std::string& record) {
  klog::Error(record);
  klog::Flush();
  std::exit(1);
}

}  // namespace

std::string getLogServerAddress(const Options& opts) {
  if (!opts.log_server_addr.empty()) return opts.log_server_addr;
  // rfind takes the last colon, so "[::1]:8080" yields port 8080; a listen_addr without any colon
  // is fatal.
  size_t colon = opts.listen_addr.rfind(':');
  if (colon == std::string::npos) {
    klog::Fatal(fmt::Sprintf("address %s: missing port in address", opts.listen_addr));
  }
  return fmt::Sprintf("%s://localhost:%s", opts.use_https ? "https" : "http",
                      opts.listen_addr.substr(colon + 1));
}

std::unique_ptr<LogAgentTask> LogAgentTask::Start(const Options& opts) {
  flag::Flag* log_dir = flag::CommandLine().Lookup("log_dir");
  std::string dir = log_dir ? log_dir->Value->String() : "";
  if (dir.empty()) {
    Exit("central logging requires \"log_dir\" flag or KIVO_LOG_DIR env var to be set");
  }
  auto agent =
      kivoCloud::centralLogging::NewLogAgent(getLogServerAddress(opts), dir, "registry", {});
  if (!agent) Exit(fmt::Sprintf("failed to create log agent: %s", agent.error()));
  std::unique_ptr<LogAgentTask> task(new LogAgentTask());
  task->agent_ = std::move(*agent);
  // runner_ is declared after agent_, so it is stopped and joined before agent_ is destroyed,
  // which keeps the raw pointer valid inside the thread.
  task->runner_ = std::jthread([agent = task->agent_.get()](std::stop_token stop) {
    kivoCloud::utils::HandleCrash([&] {
      std::mutex mu;
      std::condition_variable_any never;
      std::unique_lock lock(mu);
      // The local mutex and condition variable only provide an interruptible sleep: a stop within
      // the 15 seconds returns without running the agent.
      never.wait_for(lock, stop, kStartDelay, [] { return false; });
      if (stop.stop_requested()) return;
      if (errors::Error err = agent->Run()) klog::Errorf("failed to start log agent: %s", err);
    });
  });
  return task;
}

LogAgentTask::~LogAgentTask() { runner_.request_stop(); }

void LogAgentTask::Stop(const context::Context& ctx) {
  runner_.request_stop();
  if (runner_.joinable()) runner_.join();
  agent_->Stop(ctx);
}

}  // namespace cmd::registry
