/*
 * Keeps one service's log in timestamped files inside the service's own directory. New reduces the
 * service name with ServiceName, creates the directory if needed, and opens the first file through
 * rotateFile. Write appends through buf_, rotating first by size or by day. A piece as large as
 * the buffer goes straight to the file. flushBuffer and writeFile are the only paths to the
 * descriptor. Each rotation closes the old file, has createFile open a fresh name and repoint the
 * service's ".log" link, and starts a CleanLogs pass on a background thread.
 */
#include "kivoCloud/centralLogging/log_file_buffer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>
#include <filesystem>

#include "klog/klog.h"
#include "platform/fmt/fmt.h"
#include "platform/fsutil/fsutil.h"
#include "platform/path/name.h"
#include "platform/path/path.h"

namespace kivoCloud::centralLogging {
namespace {

// Wraps the text for an errno value as an error.
errors::Error SysError(int err) { return errors::New(std::strerror(err)); }

// localtime_r fills a tm owned by the caller, so rotations and cleaner threads share no static
// result.
std::tm LocalTime(Time t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  return tm;
}

}  // namespace

errors::Error CleanLogs(const std::string& directory, int daysToKeep, Time now) {
  auto names = fsutil::ReadDirNames(directory);
  if (!names) return fmt::Errorf("failed reading log directory %s: %w", directory, names.error());
  std::vector<errors::Error> errs;
  for (const std::string& name : *names) {
    std::string full = path::Join({directory, name});
    struct stat st;
    // lstat reads the entry itself, so a link is aged by its own modification time, not its
    // target's.
    if (::lstat(full.c_str(), &st) != 0) {
      errs.push_back(fmt::Errorf("failed reading file %s: %w", full, SysError(errno)));
      continue;
    }
    double hours =
        std::chrono::duration<double, std::ratio<3600>>(now - fsutil::ModTime(st)).count();
    // std::round rounds halves away from zero. With daysToKeep 7, an entry 7.4 days old rounds to
    // 7 and is kept, while one 7.5 days old rounds to 8 and is removed. Entries with future times
    // give negative ages and are kept.
    if (std::round(hours / 24) <= daysToKeep) continue;
    // remove deletes a link, not its target. A failure is collected and the loop goes on with the
    // next entry.
    if (::remove(full.c_str()) != 0) {
      errs.push_back(fmt::Errorf("failed deleting file %s: %w", full, SysError(errno)));
    }
  }
  return errors::Join(errs);
}

std::string InvalidServiceError::Message() const {
  return fmt::Sprintf("invalid service name %q", Service);
}

errors::Result<std::string> ServiceName(std::string_view service) {
  // A name that is already a single element is kept exactly as given.
  if (path::IsName(service)) return std::string(service);  // as nearly every message names it
  // Rooting at "/" before cleaning stops ".." from climbing: "../x" becomes "/x" and then "x", and
  // "a/../b" becomes "b". "a/b" stays two elements and is rejected below.
  std::string name = path::Clean("/" + std::string(service)).substr(1);
  if (!path::IsName(name)) {
    return std::unexpected(errors::Make<InvalidServiceError>(std::string(service)));
  }
  return name;
}

errors::Result<std::pair<std::string, std::string>> ServiceDir(std::string_view logRoot,
                                                               std::string_view service) {
  auto name = ServiceName(service);
  if (!name) return std::unexpected(name.error());
  return std::pair{path::Join({logRoot, *name}), std::move(*name)};
}

errors::Result<std::unique_ptr<logFileBuffer>> logFileBuffer::New(std::string_view service,
                                                                  std::string_view logRoot,
                                                                  LogWriterOptions options,
                                                                  NowFunc now) {
  auto paths = ServiceDir(logRoot, service);
  if (!paths) return std::unexpected(paths.error());
  auto& [dir, base] = *paths;
  std::error_code ec;
  // The directory is created only when missing. Its mode is then set to 0755 whatever the umask,
  // and an error from that step is ignored.
  if (!std::filesystem::is_directory(dir, ec)) {
    std::filesystem::create_directories(dir, ec);
    if (ec) return std::unexpected(fmt::Errorf("mkdir %s: %s", dir, ec.message()));
    std::filesystem::permissions(dir, std::filesystem::perms(0755), ec);
  }
  std::unique_ptr<logFileBuffer> b(
      new logFileBuffer(std::move(dir), std::move(base), options, std::move(now)));
  // When New succeeds, createFile has succeeded, so a returned buffer always starts with an open
  // file.
  if (errors::Error err = b->rotateFile()) return std::unexpected(err);
  return b;
}

logFileBuffer::logFileBuffer(std::string logDir, std::string fileService, LogWriterOptions options,
                             NowFunc now)
    : logDir_(std::move(logDir)),
      service_(std::move(fileService)),
      options_(options),
      now_(std::move(now)),
      buf_(kBufferSize) {}

// Remaining buffered bytes are written and a write error is dropped. cleaner_ is a jthread, so
// destroying it waits for a running pass.
logFileBuffer::~logFileBuffer() {
  if (file_ >= 0) {
    (void)flushBuffer();
    ::close(file_);
  }
}

errors::Error logFileBuffer::Write(std::string_view b) {
  // MaxFileSize counts units of 10^6 bytes, and writtenBytes_ includes bytes still buffered. With
  // MaxFileSize 100, 99,999,990 bytes written and a 20-byte b, the total of 100,000,010 reaches
  // 100,000,000 and the file rotates before b is written.
  if (options_.RotateAtMaxFileSize && writtenBytes_ + static_cast<int64_t>(b.size()) >=
                                          static_cast<int64_t>(options_.MaxFileSize) * 1000000) {
    if (errors::Error err = rotateFile()) return err;
  }
  // Only the day of the month is compared, both values in local time.
  if (options_.RotateAtEndOfDay && LocalTime(now_()).tm_mday != LocalTime(creationTime_).tm_mday) {
    if (errors::Error err = rotateFile()) return err;
  }
  // After createFile fails, file_ stays -1 and writes are refused here.
  if (file_ < 0) return errors::New("no log file is open");
  // The buffer is written out first when b would not fit in the remaining space.
  if (used_ + b.size() > buf_.size()) {
    if (errors::Error err = flushBuffer()) return err;
  }
  // When b is at least a full buffer in size, the flush above has already emptied the buffer, so
  // writing b directly keeps the bytes in order.
  if (b.size() >= buf_.size()) {
    if (errors::Error err = writeFile(b)) return err;
  } else {
    std::memcpy(buf_.data() + used_, b.data(), b.size());
    used_ += b.size();
  }
  writtenBytes_ += static_cast<int64_t>(b.size());
  return {};
}

errors::Error logFileBuffer::Sync() {
  if (file_ < 0) return {};
  if (errors::Error err = flushBuffer()) return err;
  // The buffer is written before fsync, so the sync covers every byte accepted so far.
  if (::fsync(file_) != 0) return fmt::Errorf("sync %s: %w", path_, SysError(errno));
  return {};
}

errors::Error logFileBuffer::flushBuffer() {
  if (used_ == 0) return {};
  errors::Error err = writeFile(std::string_view(buf_.data(), used_));
  // used_ is reset even when the write failed, so those buffered bytes are discarded.
  used_ = 0;
  return err;
}

errors::Error logFileBuffer::writeFile(std::string_view b) {
  while (!b.empty()) {
    ssize_t n = ::write(file_, b.data(), b.size());
    // An interrupted write is retried, and a short write loops until every byte is out.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fmt::Errorf("write %s: %w", path_, SysError(errno));
    b.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

errors::Error logFileBuffer::rotateFile() {
  // One clock reading serves the file name, the header and creationTime_.
  Time now = now_();
  if (file_ >= 0) {
    // A failed flush of the old file is only logged, and the rotation goes ahead.
    if (errors::Error err = flushBuffer()) klog::Errorf("failed flushing %s: %s", path_, err);
    ::close(file_);
    file_ = -1;
    path_.clear();
  }
  // Clearing used_ keeps bytes that failed to flush out of the new file.
  used_ = 0;
  errors::Error err = createFile(now);
  // creationTime_ and writtenBytes_ are reset even when createFile failed.
  creationTime_ = now;
  writtenBytes_ = 0;
  // The retention pass starts once the new file and link are in place, so that it never sees
  // the link that is being replaced.
  if (cleaner_.joinable()) cleaner_.join();
  // Joining the previous pass first means at most one cleaner runs at a time. The thread captures
  // copies of what it uses and reads its own time from now_.
  cleaner_ = std::jthread([dir = logDir_, days = options_.DaysToKeepFiles, now = now_] {
    if (errors::Error err = CleanLogs(dir, days, now())) {
      klog::Errorf("failed cleaning logs: %s", err);
    }
  });
  // A createFile error is returned only after the retention pass has been started.
  if (err) return err;
  std::tm tm = LocalTime(now);
  // The header counts toward writtenBytes_, and so toward the size limit.
  std::string header =
      fmt::Sprintf("Log file created at: %04d/%02d/%02d %02d:%02d:%02d\n", tm.tm_year + 1900,
                   tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  err = writeFile(header);
  if (!err) writtenBytes_ += static_cast<int64_t>(header.size());
  return err;
}

errors::Error logFileBuffer::createFile(Time now) {
  std::tm tm = LocalTime(now);
  // The name has the form "<service>.log.YYYYMMDD-HHMMSS.<pid>" in local time.
  std::string name = fmt::Sprintf("%s.%s.%04d%02d%02d-%02d%02d%02d.%d", service_, "log",
                                  tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                                  tm.tm_min, tm.tm_sec, static_cast<int>(::getpid()));
  // A second rotation within the same second would find its name taken by the file it rotates
  // away from; it takes the next free ".N" instead of truncating that file.
  std::string chosen = name;
  int fd = -1;
  // O_EXCL never opens an existing file. On EEXIST the loop tries the plain name and then ".1"
  // through ".1000". Any other error ends the loop at once.
  for (int n = 1;; ++n) {
    std::string full = path::Join({logDir_, chosen});
    fd = ::open(full.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0 || errno != EEXIST || n > 1000) break;
    chosen = fmt::Sprintf("%s.%d", name, n);
  }
  if (fd < 0) {
    return fmt::Errorf("open %s: %w", path::Join({logDir_, chosen}), SysError(errno));
  }
  file_ = fd;
  path_ = path::Join({logDir_, chosen});
  // The link target is a bare name, so it resolves inside the link's own directory. The results of
  // unlink and symlink are ignored, and the link is briefly absent in between.
  std::string link = path::Join({logDir_, service_ + ".log"});
  (void)::unlink(link.c_str());
  (void)::symlink(chosen.c_str(), link.c_str());
  return {};
}

}  // namespace kivoCloud::centralLogging
