/*
 * Sends lines appended to the entries of a log directory to a MessagesClient. New accepts only an
 * existing, writable directory. Run starts the client and one thread per entry that is not hidden,
 * not a directory and not itself a regular file; each thread runs tailFileAndSendLines. Followers
 * record their tail in tails so Stop can stop them, and they count themselves in active so Stop
 * can wait until all have left or its deadline passes. After that wait, Stop stops the client.
 * Batches reach the client only through send.
 */
#include "kivoCloud/centralLogging/log_agent.h"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>

#include "kivoCloud/centralLogging/rest_sender.h"
#include "klog/klog.h"
#include "platform/fmt/fmt.h"

namespace kivoCloud::centralLogging {

namespace fs = std::filesystem;

namespace {

// Proves dir writable by making and removing a file in it.
errors::Error CheckWritable(const std::string& dir) {
  // The probe name starts with ".", so Run's scan skips it even if it is left behind.
  std::string probe = dir + "/.test-if-dir-is-writable";
  int fd = ::open(probe.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  // Only the open is checked; the results of close and unlink are ignored.
  if (fd < 0) return errors::Make<LoggingConfigError>("directory is not writable");
  ::close(fd);
  ::unlink(probe.c_str());
  return {};
}

}  // namespace

LogAgent::LogAgent(std::shared_ptr<MessagesClient> client, std::string logDir,
                   std::vector<std::string> ignoreSuffixes, Timing timing)
    : client(std::move(client)),
      logDir(std::move(logDir)),
      ignoreSuffixes(std::move(ignoreSuffixes)),
      timing(timing) {}

errors::Result<std::unique_ptr<LogAgent>> LogAgent::New(std::shared_ptr<MessagesClient> client,
                                                        const std::string& logDir,
                                                        std::vector<std::string> ignoreSuffixes,
                                                        Timing timing) {
  std::error_code ec;
  // The non-throwing overload turns a stat failure into an ordinary error result. status follows a
  // link, so a logDir that links to a directory is accepted.
  fs::file_status status = fs::status(logDir, ec);
  if (ec) return std::unexpected(errors::New(fmt::Sprintf("stat %s: %s", logDir, ec.message())));
  if (!fs::is_directory(status)) {
    return std::unexpected(
        errors::Make<LoggingConfigError>(fmt::Sprintf("path %q is not a directory", logDir)));
  }
  if (auto err = CheckWritable(logDir)) return std::unexpected(err);
  return std::unique_ptr<LogAgent>(
      new LogAgent(std::move(client), logDir, std::move(ignoreSuffixes), timing));
}

// A still-running agent is stopped with a deadline of now, so Stop does not wait for followers
// before stopping the client. The join below then waits for every follower thread however long it
// takes.
LogAgent::~LogAgent() {
  if (running) {
    auto [now, done] = context::WithDeadline(context::Background(), context::Clock::now());
    Stop(now);
    done();
  }
  for (auto& follower : followers) follower.join();
}

errors::Error LogAgent::Run() {
  klog::Info("Starting log agent");
  // A second call returns at once with no error because running is already true.
  if (running.exchange(true)) return {};
  // ctx exists before any follower starts. Followers and send wait on it, and Stop cancels it.
  std::tie(ctx, cancel) = context::WithCancel(context::Background());
  (void)client->Start();
  std::error_code ec;
  fs::directory_iterator entries(logDir, ec);
  if (ec) return errors::New(fmt::Sprintf("open %s: %s", logDir, ec.message()));
  for (const fs::directory_entry& entry : entries) {
    std::string name = entry.path().filename().string();
    // symlink_status describes the entry itself, not its target. A link to a regular file
    // therefore is not a regular file here and gets followed. Hidden names and entries that
    // resolve to a directory are skipped.
    fs::file_status own = entry.symlink_status(ec);
    if (ec) return errors::New(fmt::Sprintf("lstat %s: %s", entry.path().string(), ec.message()));
    // The per-severity links; the dated files they point to are not followed themselves.
    if (name.starts_with(".") || fs::is_directory(entry.status(ec)) || fs::is_regular_file(own)) {
      continue;
    }
    bool ignored = false;
    // The test is a plain suffix match: with the suffixes {".gz"}, an entry named "svc.ERROR.gz"
    // is skipped.
    for (const std::string& suffix : ignoreSuffixes) ignored = ignored || name.ends_with(suffix);
    if (ignored) continue;
    // active is raised before the thread exists, so Stop counts the follower even before it runs.
    // The follower's Leave guard lowers it again.
    ++active;
    followers.emplace_back([this, path = logDir + "/" + name] { tailFileAndSendLines(path); });
  }
  return {};
}

void LogAgent::tailFileAndSendLines(const std::string& path) {
  // On every return, early ones included, active is lowered under activeMu and waiters are woken.
  // Holding the lock keeps Stop's predicate check from missing the wakeup.
  struct Leave {
    LogAgent& agent;
    ~Leave() {
      std::lock_guard lock(agent.activeMu);
      --agent.active;
      agent.activeChanged.notify_all();
    }
  } leave{*this};
  // A follower that starts after Stop has cleared running leaves at once.
  if (!running) return;
  tail::Config config;
  config.PollInterval = timing.PollInterval;
  auto follower = tail::Tail::File(path, config);
  if (!follower) {
    klog::Error(follower.error().Message());
    return;
  }
  tail::Tail& t = **follower;
  {
    std::lock_guard lock(tailsMu);
    tails[path] = &t;
  }
  struct Unregister {
    LogAgent& agent;
    const std::string& path;
    ~Unregister() {
      std::lock_guard lock(agent.tailsMu);
      agent.tails.erase(path);
    }
  } unregister{*this, path};

  std::string batch;
  batch.reserve(kBatchBytes);
  // An empty batch counts as delivered; otherwise the result is whatever send returns.
  auto flush = [&] { return batch.empty() || send(batch); };
  auto next_tick = context::Clock::now() + timing.FlushInterval;
  for (;;) {
    // Each wait for a line ends at the next tick at the latest. The deadline is derived from ctx,
    // so cancelling ctx also ends the wait.
    auto [until_tick, cancel_tick] = context::WithDeadline(ctx, next_tick);
    std::optional<tail::Line> line = t.Next(until_tick);
    cancel_tick();
    // After cancellation, the batch in hand gets one last hand-over before the follower leaves.
    if (ctx.Done()) {
      flush();
      return;
    }
    if (line) {
      if (!running) {
        flush();
        return;
      }
      // Each line is preceded by '\n', so a batch starts with a newline and does not end with one:
      // the lines "a" and "b" give "\na\nb".
      batch += '\n';
      batch += line->Text;
      // The batch goes out once it reaches kBatchBytes, and one long line can make it larger than
      // that. A failed hand-over ends the follower.
      if (batch.size() >= kBatchBytes && !flush()) return;
      continue;
    }
    if (context::Clock::now() < next_tick) {  // the follower ended: no more lines
      flush();
      return;
    }
    // The next tick is measured from now, not from the old tick, so time spent sending is not
    // caught up with extra flushes.
    next_tick = context::Clock::now() + timing.FlushInterval;
    if (!running) {
      flush();
      return;
    }
    // This is the periodic flush. It fails only when send gave up while the client was paused.
    if (!flush()) return;
  }
}

// The caller's buffer is emptied and re-reserved before delivery is tried. While the client is
// stopping, the batch is dropped. While it is running, the batch is offered. Otherwise the error
// is logged and the loop waits PausedRetry on ctx, ending with false when WaitFor reports true.
bool LogAgent::send(std::string& batch) {
  Message message;
  message.Content = std::move(batch);
  batch.clear();
  batch.reserve(kBatchBytes);
  for (;;) {
    if (client->Stopping()) return true;  // dropped: the client takes nothing more
    if (client->Running()) {
      client->Offer(std::move(message));
      return true;
    }
    klog::Error(ClientPausedError("Client is paused").Message());
    if (ctx.WaitFor(timing.PausedRetry)) return false;
  }
}

void LogAgent::Stop(const context::Context& stopCtx) {
  klog::Info("waiting for log agent tail workers to finish");
  // Only the first call after Run does the work.
  if (!running.exchange(false)) return;
  // Cancelling ctx ends the followers' waits in Next and in send.
  cancel();
  // The followers hand their last batches to the client first; then the client drains its queue,
  // both within the deadline, so that what was read at shutdown is still sent.
  {
    std::lock_guard lock(tailsMu);
    for (auto& [path, t] : tails) t->Stop();
  }
  // The callback wakes the waiter when stopCtx ends, so the wait below honours the deadline even
  // if no follower leaves.
  auto registration = stopCtx.OnDone([this] {
    std::lock_guard lock(activeMu);
    activeChanged.notify_all();
  });
  {
    std::unique_lock lock(activeMu);
    activeChanged.wait(lock, [&] { return active == 0 || stopCtx.Done(); });
  }
  // Followers still running are reported as a timeout and are not joined here; the destructor
  // joins them.
  if (active == 0) {
    klog::Info("log agent tail workers finished");
  } else {
    klog::Errorf("log agent tail workers shutdown timed out: %v", stopCtx.Err());
  }
  // The client gets the same deadline, and its failure is only logged.
  if (errors::Error err = client->Stop(stopCtx)) {
    klog::Errorf("failed to stop messages client gracefully: %s", err);
  }
}

errors::Result<std::unique_ptr<LogAgent>> NewLogAgent(const std::string& registryAddr,
                                                      const std::string& logDir,
                                                      const std::string& serviceName,
                                                      std::vector<std::string> ignoreSuffixes) {
  // The default Timing applies, because LogAgent::New is called without one.
  auto client = std::make_shared<MessagesClient>(
      NewRestSender(fmt::Sprintf("%s/log", registryAddr), serviceName));
  return LogAgent::New(std::move(client), logDir, std::move(ignoreSuffixes));
}

}  // namespace kivoCloud::centralLogging
