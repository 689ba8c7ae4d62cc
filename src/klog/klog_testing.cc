/*
 * Test hooks that reset or replace fields of the process-wide logger; each one takes the main lock
 * mu, the same lock that record output and file creation take.
 */
#include "klog/klog_testing.h"

#include "klog/logging.h"

namespace klog {

void ResetForTesting() {
  detail::loggingT& l = detail::logging();
  std::lock_guard lock(l.mu);
  // Dropping every writer means the next record of any severity has to create its file again.
  for (auto& f : l.file) f.reset();
  std::vector<detail::modulePat> none;
  // An empty list is passed rather than null because setVState only replaces the patterns when it
  // is given a list; this clears vmodule along with the verbosity.
  l.setVState(0, &none);
  l.trace = {};
  l.toStderr = false;
  l.alsoToStderr = true;
  l.stderrThreshold.store(errorLog);
  l.logDir.clear();
  l.logFile.clear();
  l.logFileMaxSizeMB = 200;
  l.logFileDays = 1;
  l.skipHeaders = l.skipLogHeaders = l.addDirHeader = l.oneOutput = false;
  l.compressOnRotate = false;
  // With the directory list forgotten, the next file creation reads log_dir and TMPDIR again.
  l.logDirs.reset();
  l.fallbackDir = "/tmp";
  l.clock = nullptr;
  l.exitIsNoop = false;
}

void SetClockForTesting(std::function<std::chrono::system_clock::time_point()> clock) {
  detail::loggingT& l = detail::logging();
  std::lock_guard lock(l.mu);
  l.clock = std::move(clock);
}

std::string SetFallbackDirForTesting(std::string dir) {
  detail::loggingT& l = detail::logging();
  std::lock_guard lock(l.mu);
  // The list is reset so that the next creation uses the new fallback instead of a list that was
  // already fixed.
  l.logDirs.reset();
  std::swap(l.fallbackDir, dir);
  return dir;
}

void SetIdentityForTesting(int pid, std::string program, std::string host, std::string user) {
  detail::loggingT& l = detail::logging();
  std::lock_guard lock(l.mu);
  l.id.pid = pid;
  l.id.program = std::move(program);
  l.id.host = std::move(host);
  l.id.user = std::move(user);
}

}  // namespace klog
