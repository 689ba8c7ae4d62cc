// The central log agent as start-up runs it: created at start-up, run 15 seconds later on its
// own thread, and stopped within the graceful-shutdown deadline.
#pragma once

#include <memory>
#include <string>
#include <thread>

#include "cmd/registry/options.h"
#include "kivoCloud/centralLogging/log_agent.h"

namespace cmd::registry {

class LogAgentTask {
 public:
  // Creates the agent for the service's log directory and the log server's address, and starts
  // the delayed run. A missing log directory or an agent that cannot be made ends the process
  // with status 1, after its error record.
  static std::unique_ptr<LogAgentTask> Start(const Options& opts);
  ~LogAgentTask();

  // Stops the agent (or its delayed start) within ctx's deadline.
  void Stop(const context::Context& ctx);

 private:
  std::unique_ptr<kivoCloud::centralLogging::LogAgent> agent_;
  std::jthread runner_;
};

// The address the agent posts to: log_server_addr, else this service's own ("%s://localhost:%s"
// with the scheme it serves and the port of listen_addr).
std::string getLogServerAddress(const Options& opts);

}  // namespace cmd::registry
