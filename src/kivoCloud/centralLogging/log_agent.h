// LogAgent forwards the service's own log to a central log server: one follower per
// per-severity link in the log directory gathers new lines into batches (8192 bytes, or every
// 5 seconds) and hands them to the MessagesClient. While the client cannot deliver, followers
// hold their batch and stop reading, so nothing is lost: lines not yet read stay in the files.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kivoCloud/centralLogging/messages_client.h"
#include "platform/context/context.h"
#include "platform/tail/tail.h"

namespace kivoCloud::centralLogging {

struct LogAgentTiming {
  std::chrono::milliseconds FlushInterval{5000};  // a batch goes out at least this often
  std::chrono::milliseconds PausedRetry{1000};    // a follower's wait while the client is paused
  std::chrono::milliseconds PollInterval{250};    // how often a quiet file is looked at
};

class LogAgent {
 public:
  using Timing = LogAgentTiming;
  static constexpr size_t kBatchBytes = 8192;

  // The agent over client for the links in logDir, which must be a writable directory.
  static errors::Result<std::unique_ptr<LogAgent>> New(std::shared_ptr<MessagesClient> client,
                                                       const std::string& logDir,
                                                       std::vector<std::string> ignoreSuffixes,
                                                       Timing timing = {});
  ~LogAgent();

  // Starts the client and one follower per link present now; returns at once.
  errors::Error Run();
  // Stops the followers and the client within ctx's deadline; problems are logged.
  void Stop(const context::Context& ctx);

 private:
  LogAgent(std::shared_ptr<MessagesClient> client, std::string logDir,
           std::vector<std::string> ignoreSuffixes, Timing timing);
  void tailFileAndSendLines(const std::string& path);
  // Hands the batch to the client, waiting while it is paused; false when the agent stopped
  // during the wait (the batch is then kept back, its lines not sent).
  bool send(std::string& batch);

  std::shared_ptr<MessagesClient> client;
  const std::string logDir;
  const std::vector<std::string> ignoreSuffixes;
  const Timing timing;
  std::atomic<bool> running{false};
  context::Context ctx;
  context::CancelFunc cancel;
  std::mutex tailsMu;
  std::map<std::string, tail::Tail*> tails;
  std::vector<std::thread> followers;
  std::atomic<int> active{0};
  std::mutex activeMu;
  std::condition_variable activeChanged;
};

// NewLogAgent: the agent posting to "<registryAddr>/log" as serviceName through the log agent's
// client, with the standard timing.
errors::Result<std::unique_ptr<LogAgent>> NewLogAgent(const std::string& registryAddr,
                                                      const std::string& logDir,
                                                      const std::string& serviceName,
                                                      std::vector<std::string> ignoreSuffixes);

}  // namespace kivoCloud::centralLogging
