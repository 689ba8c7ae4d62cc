// The logger's process-wide state and its per-severity file writers; shared by the files of
// this package only.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "klog/klog.h"
#include "platform/errors/errors.h"

namespace klog::detail {

using Clock = std::chrono::system_clock;

struct loggingT;

// The writer of one severity's file: a 256 KiB buffer over the open file, rotated by size and
// by calendar day. REQUIRES: the main lock for every call.
class syncBuffer {
 public:
  static constexpr size_t kBufferSize = 256 * 1024;

  syncBuffer(loggingT* logger, severity sev, uint64_t maxbytes);
  ~syncBuffer();
  syncBuffer(const syncBuffer&) = delete;
  syncBuffer& operator=(const syncBuffer&) = delete;

  // Appends p, stamped at now, rotating first when now is past the file's last day or p would
  // bring the file to the cap. Ends the process (status 2) when rotating or writing fails.
  void Write(std::string_view p, Clock::time_point now);
  // Closes the current file (compressing it when configured) and opens a new one.
  errors::Error rotateFile(Clock::time_point now, bool startup);
  // Writes the buffer out to the file.
  errors::Error Flush();
  // Asks the kernel to put the file on disk.
  void Sync();

 private:
  errors::Error writeFile(std::string_view p);

  loggingT* logger_;
  severity sev_;
  int fd_ = -1;
  std::string name_;
  std::unique_ptr<char[]> buf_;
  size_t used_ = 0;

 public:
  uint64_t nbytes = 0;
  uint64_t maxbytes;
  Clock::time_point lastTimestamp;
};

// A "vmodule" item: files whose base name (without extension) matches `pattern` log V(n)
// records up to `level`.
struct modulePat {
  std::string pattern;
  bool literal;  // the pattern has none of \*?[] and is compared as it is
  Level level;
  bool match(std::string_view file) const;
};

// Where a stack trace is added to a record: source base name and line (0: nowhere).
struct traceLocation {
  std::string file;
  int line = 0;
};

// Facts about the process that go into file names and headers.
struct identity {
  int pid;
  std::string program, host;
  std::optional<std::string> user;  // looked up once, on first use
};

struct loggingT {
  bool toStderr = false;
  bool alsoToStderr = true;
  std::atomic<severity> stderrThreshold{errorLog};

  // The main lock: record output, file creation and rotation, flushing, and changes of vmodule,
  // the trace location and the verbosity.
  std::mutex mu;
  std::array<std::unique_ptr<syncBuffer>, numSeverity> file;

  // Source file name (by address) -> the vmodule level that applies there. Own lock, taken
  // after mu when both are held.
  std::mutex vmapMu;
  std::unordered_map<const char*, Level> vmap;
  // Changes with every new pattern list; lets each thread keep its last answer without a lock.
  std::atomic<uint64_t> vmapGeneration{0};

  traceLocation trace;
  std::vector<modulePat> vmodule;
  std::string logDir, logFile;
  uint64_t logFileMaxSizeMB = 200;
  uint64_t logFileDays = 1;
  bool skipHeaders = false, skipLogHeaders = false, addDirHeader = false;
  bool oneOutput = false;
  bool compressOnRotate = false;

  identity id;
  std::once_flag userOnce;
  std::optional<std::vector<std::string>> logDirs;  // fixed at the first file creation
  std::string fallbackDir = "/tmp";                 // the last log directory when TMPDIR is unset
  std::function<Clock::time_point()> clock;         // empty: the system clock
  bool exitIsNoop = false;                          // set while a FATAL record is handled

  Clock::time_point now() const { return clock ? clock() : Clock::now(); }

  // Creates the writers of sev and of every lower severity that has none.
  errors::Error createFiles(severity sev);
  // Opens the file of severity `tag` (or the log_file) and points its link at it.
  errors::Result<std::pair<int, std::string>> create(std::string_view tag, Clock::time_point t,
                                                     bool startup);
  void flushAll();
  void lockAndFlushAll();
  // Reports err and, unless a FATAL record is being handled, flushes and exits with status 2.
  // REQUIRES: mu.
  void exit(const errors::Error& err);
  // Replaces the vmodule patterns (when given) and the verbosity. REQUIRES: mu.
  void setVState(Level v, const std::vector<modulePat>* filter);
};

// The process-wide logger, made on first use and never destroyed.
loggingT& logging();

// Reads the host and user facts of a new process.
identity processIdentity();
// The user's login name, "unknownuser" when it cannot be read.
std::string userName();
// "op path: reason" for a failed system call on path.
errors::Error pathError(std::string_view op, std::string_view path, int err);
// The time zone's broken-down local time of t.
struct tm localTime(Clock::time_point t);

}  // namespace klog::detail
