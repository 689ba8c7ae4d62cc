#include "klog/klog.h"

#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <future>
#include <thread>

#include "klog/compress.h"
#include "klog/logging.h"
#include "klog/stacks.h"

namespace klog {

const char* const severityName[numSeverity] = {"INFO", "WARNING", "ERROR", "FATAL", "CMD"};

namespace detail {

std::atomic<Level> verbosity{0};
std::atomic<int32_t> filterLength{0};

namespace {

constexpr auto kFlushInterval = std::chrono::seconds(5);
constexpr auto kExitFlushTimeout = std::chrono::seconds(10);
// A thread's record buffer is given back when a record made it grow beyond this.
constexpr size_t kMaxKeptBuffer = 4096;

void writeStderr(std::string_view p) {
  while (!p.empty()) {
    ssize_t n = write(STDERR_FILENO, p.data(), p.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p.remove_prefix(static_cast<size_t>(n));
  }
}

std::string_view baseName(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The toolchain, system and processor named in a new file's header lines.
std::string builtWith() {
#if defined(__clang__)
  const char* compiler = "clang";
  const char* version = __clang_version__;
#else
  const char* compiler = "gcc";
  const char* version = __VERSION__;
#endif
#if defined(__x86_64__)
  const char* arch = "amd64";
#elif defined(__aarch64__)
  const char* arch = "arm64";
#else
  struct utsname u {};
  uname(&u);
  const char* arch = u.machine;
#endif
  return fmt::Sprintf("Binary: Built with %s %s for %s/%s\n", compiler, version, "linux", arch);
}

void twoDigits(char* p, int d) {
  p[0] = static_cast<char>('0' + d / 10);
  p[1] = static_cast<char>('0' + d % 10);
}

// d right-aligned in n columns filled with pad; only the last n digits of a longer number.
void nDigits(char* p, int n, int64_t d, char pad) {
  int j = n - 1;
  for (; j >= 0 && d > 0; --j, d /= 10) p[j] = static_cast<char>('0' + d % 10);
  for (; j >= 0; --j) p[j] = pad;
}

// Appends "Lmmdd hh:mm:ss.uuuuuu pppppppp file:line] ".
void formatHeader(std::string& buf, severity s, Clock::time_point now, int pid,
                  std::string_view file, int line) {
  // Broken-down local time of the last second seen by this thread.
  thread_local time_t cachedSecond = -1;
  thread_local struct tm cachedTm {};
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch());
  time_t second = static_cast<time_t>(micros.count() / 1000000);
  int64_t micro = micros.count() % 1000000;
  if (micro < 0) {
    micro += 1000000;
    --second;
  }
  if (second != cachedSecond) {
    localtime_r(&second, &cachedTm);
    cachedSecond = second;
  }
  char tmp[64];
  tmp[0] = "IWEF"[s >= infoLog && s <= fatalLog ? s : infoLog];
  twoDigits(tmp + 1, cachedTm.tm_mon + 1);
  twoDigits(tmp + 3, cachedTm.tm_mday);
  tmp[5] = ' ';
  twoDigits(tmp + 6, cachedTm.tm_hour);
  tmp[8] = ':';
  twoDigits(tmp + 9, cachedTm.tm_min);
  tmp[11] = ':';
  twoDigits(tmp + 12, cachedTm.tm_sec);
  tmp[14] = '.';
  nDigits(tmp + 15, 6, micro, '0');
  tmp[21] = ' ';
  nDigits(tmp + 22, 7, pid, ' ');
  tmp[29] = ' ';
  buf.append(tmp, 30);
  buf.append(file);
  // The line, written backwards from the end of the scratch array.
  char* end = tmp + sizeof tmp;
  char* p = end;
  *--p = ' ';
  *--p = ']';
  unsigned u = line > 0 ? static_cast<unsigned>(line) : 0;
  do {
    *--p = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u > 0);
  *--p = ':';
  buf.append(p, end);
}

// The file and line shown in the header: the base name, or with addDirHeader the last
// directory and the base name.
std::pair<std::string_view, int> caller(const loggingT& l, const std::source_location& loc) {
  std::string_view path = loc.file_name();
  if (path.empty()) return {"???", 1};
  int line = static_cast<int>(loc.line());
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return {path, line};
  if (l.addDirHeader) {
    size_t dirsep = path.substr(0, slash).rfind('/');
    if (dirsep != std::string_view::npos) return {path.substr(dirsep + 1), line};
  }
  return {path.substr(slash + 1), line};
}

// The end of the last calendar day that a file created at now may cover.
Clock::time_point calculateLastTimestamp(loggingT& l, Clock::time_point now) {
  if (l.logFileDays == 0) l.logFileDays = 1;
  struct tm tm = localTime(now);
  tm.tm_hour = 23;
  tm.tm_min = 59;
  tm.tm_sec = 59;
  tm.tm_mday += static_cast<int>(l.logFileDays - 1);
  tm.tm_isdst = -1;
  return Clock::from_time_t(mktime(&tm)) + std::chrono::nanoseconds(999999999);
}

// Flushes under the main lock in the background; gives up waiting after timeout.
void timeoutFlush(loggingT& l, std::chrono::seconds timeout) {
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> flushed = done->get_future();
  std::thread([&l, done] {
    l.lockAndFlushAll();
    done->set_value();
  }).detach();
  if (flushed.wait_for(timeout) == std::future_status::timeout) {
    writeStderr("klog: Flush took longer than " + fmt::FormatDuration(timeout) + "\n");
  }
}

// Writes one record (header and message) to standard error and the files. A FATAL record ends
// the process.
void output(loggingT& l, severity s, std::string& buf, std::string_view file, int line,
            Clock::time_point now) {
  std::unique_lock lock(l.mu);
  if (l.trace.line > 0 && l.trace.line == line && l.trace.file == baseName(file)) {
    buf += stacks(false);
  }
  auto writeTo = [&l, &buf, now](severity target) {
    if (l.file[target]) l.file[target]->Write(buf, now);
  };
  if (l.toStderr) {
    writeStderr(buf);
  } else {
    if (l.alsoToStderr || s >= l.stderrThreshold.load()) writeStderr(buf);
    severity first = l.logFile.empty() ? s : infoLog;  // a single log_file takes everything
    if (!l.file[first]) {
      if (errors::Error err = l.createFiles(first)) {
        writeStderr(buf);  // the record appears somewhere
        l.exit(err);
      }
    }
    if (!l.logFile.empty() || l.oneOutput || s == cmdLog) {
      writeTo(first);
    } else {
      for (severity target = s; target >= infoLog; --target) writeTo(target);
    }
  }
  if (s != fatalLog) return;
  std::string trace = stacks(true);
  if (l.toStderr || l.alsoToStderr || l.stderrThreshold.load() <= fatalLog) writeStderr(trace);
  l.exitIsNoop = true;  // a failing write must not end the process before the flush below
  for (severity target = fatalLog; target >= infoLog; --target) {
    if (l.file[target]) l.file[target]->Write(trace, now);
  }
  lock.unlock();
  timeoutFlush(l, kExitFlushTimeout);
  std::_Exit(255);
}

void flushDaemon(loggingT* l) {
  for (;;) {
    std::this_thread::sleep_for(kFlushInterval);
    l->lockAndFlushAll();
  }
}

// Builds the record of msg in this thread's buffer and outputs it.
void printRecord(severity s, const std::source_location& loc, std::string_view msg) {
  loggingT& l = logging();
  thread_local std::string buf;
  buf.clear();
  auto [file, line] = caller(l, loc);
  Clock::time_point now = l.now();
  if (!l.skipHeaders) formatHeader(buf, s, now, l.id.pid, file, line);
  buf.append(msg);
  if (buf.empty() || buf.back() != '\n') buf.push_back('\n');
  output(l, s, buf, file, line, now);
  if (buf.capacity() > kMaxKeptBuffer) std::string().swap(buf);
}

// The logger exists, with its flush daemon running, from process start.
[[maybe_unused]] const bool started = (logging(), true);

}  // namespace

loggingT& logging() {
  static loggingT* l = [] {
    auto* created = new loggingT;
    created->id = processIdentity();
    std::thread(flushDaemon, created).detach();
    return created;
  }();
  return *l;
}

void Print(severity s, const std::source_location& loc, std::string_view msg) {
  printRecord(s, loc, msg);
}

void PrintFatal(const std::source_location& loc, std::string_view msg) {
  printRecord(fatalLog, loc, msg);
  std::_Exit(255);  // not reached: output ends the process
}

bool modulePat::match(std::string_view file) const {
  if (literal) return file == pattern;
  return fnmatch(pattern.c_str(), std::string(file).c_str(), 0) == 0;
}

bool VModuleEnabled(Level level, const std::source_location& loc) {
  // The answer for the last source file that asked on this thread, while the patterns last.
  thread_local const char* lastFile = nullptr;
  thread_local uint64_t lastGeneration = 0;
  thread_local Level lastLevel = 0;
  loggingT& l = logging();
  const char* fileName = loc.file_name();
  if (fileName == lastFile && l.vmapGeneration.load(std::memory_order_acquire) == lastGeneration) {
    return lastLevel >= level;
  }
  std::lock_guard lock(l.vmapMu);
  auto it = l.vmap.find(fileName);
  if (it == l.vmap.end()) {
    std::string_view file = baseName(fileName);
    file = file.substr(0, file.rfind('.'));
    Level found = 0;
    for (const modulePat& pat : l.vmodule) {
      if (pat.match(file)) {
        found = pat.level;
        break;
      }
    }
    it = l.vmap.emplace(fileName, found).first;
  }
  lastFile = fileName;
  lastGeneration = l.vmapGeneration.load(std::memory_order_relaxed);
  lastLevel = it->second;
  return lastLevel >= level;
}

void loggingT::setVState(Level v, const std::vector<modulePat>* filter) {
  // Nothing fires while the state is in transition; enabled again in the order opposite to V's.
  verbosity.store(0);
  filterLength.store(0);
  {
    std::lock_guard lock(vmapMu);
    if (filter != nullptr) {
      vmodule = *filter;
      vmap.clear();
      vmapGeneration.fetch_add(1, std::memory_order_release);
    }
    filterLength.store(static_cast<int32_t>(vmodule.size()));
  }
  verbosity.store(v);
}

errors::Error loggingT::createFiles(severity sev) {
  Clock::time_point t = now();
  uint64_t maxbytes = logFileMaxSizeMB == 0 ? MaxSize : logFileMaxSizeMB << 20;
  for (severity s = sev; s >= infoLog && !file[s]; --s) {
    auto sb = std::make_unique<syncBuffer>(this, s, maxbytes);
    if (errors::Error err = sb->rotateFile(t, true)) return err;
    file[s] = std::move(sb);
  }
  return {};
}

void loggingT::flushAll() {
  for (severity s = numSeverity - 1; s >= infoLog; --s) {
    if (file[s]) {
      (void)file[s]->Flush();
      file[s]->Sync();
    }
  }
}

void loggingT::lockAndFlushAll() {
  std::lock_guard lock(mu);
  flushAll();
}

void loggingT::exit(const errors::Error& err) {
  writeStderr(fmt::Sprintf("log: exiting because of error: %s\n", err.Message()));
  if (exitIsNoop) return;
  flushAll();
  std::_Exit(2);
}

syncBuffer::syncBuffer(loggingT* logger, severity sev, uint64_t maxbytes)
    : logger_(logger), sev_(sev), buf_(new char[kBufferSize]), maxbytes(maxbytes) {}

syncBuffer::~syncBuffer() {
  if (fd_ >= 0) {
    (void)Flush();
    close(fd_);
  }
}

void syncBuffer::Write(std::string_view p, Clock::time_point now) {
  if (now > lastTimestamp || nbytes + p.size() >= maxbytes) {
    if (errors::Error err = rotateFile(now, false)) logger_->exit(err);
  }
  if (fd_ < 0) return;  // rotation failed while a FATAL record is handled
  errors::Error err;
  if (used_ + p.size() > kBufferSize) err = Flush();
  if (!err && p.size() >= kBufferSize) {
    err = writeFile(p);
  } else if (!err) {
    std::memcpy(buf_.get() + used_, p.data(), p.size());
    used_ += p.size();
  }
  nbytes += p.size();
  if (err) logger_->exit(err);
}

errors::Error syncBuffer::Flush() {
  std::string_view pending(buf_.get(), used_);
  used_ = 0;
  return writeFile(pending);
}

void syncBuffer::Sync() {
  if (fd_ >= 0) fsync(fd_);
}

errors::Error syncBuffer::writeFile(std::string_view p) {
  while (!p.empty()) {
    ssize_t n = write(fd_, p.data(), p.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return pathError("write", name_, errno);
    p.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

errors::Error syncBuffer::rotateFile(Clock::time_point now, bool startup) {
  if (fd_ >= 0) {
    (void)Flush();
    close(fd_);
    fd_ = -1;
    // A file that cannot be compressed stays as it is.
    if (logger_->compressOnRotate) (void)CompressAndReplace(context::Background(), name_);
  }
  auto created = logger_->create(severityName[sev_], now, startup);
  if (!created) return created.error();
  std::tie(fd_, name_) = *created;
  nbytes = 0;
  if (startup) {
    struct stat st {};
    if (fstat(fd_, &st) != 0) {
      return fmt::Errorf("file stat could not get fileinfo: %w", pathError("stat", name_, errno));
    }
    nbytes = static_cast<uint64_t>(st.st_size);
  }
  lastTimestamp = calculateLastTimestamp(*logger_, now);
  used_ = 0;
  if (logger_->skipLogHeaders) return {};
  struct tm tm = localTime(now);
  std::string lines =
      fmt::Sprintf("Log file created at: %04d/%02d/%02d %02d:%02d:%02d\n", tm.tm_year + 1900,
                   tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec) +
      fmt::Sprintf("Running on machine: %s\n", logger_->id.host) + builtWith() +
      "Log line format: [IWEF]mmdd hh:mm:ss.uuuuuu threadid file:line] msg\n";
  nbytes += lines.size();
  return writeFile(lines);
}

}  // namespace detail

void Flush() { detail::logging().lockAndFlushAll(); }

}  // namespace klog
