/*
 * Next loops: it hands out a line from the buffer, else reads more, and only when a read finds
 * nothing does it look at the name through CheckFile; if there is still nothing, it waits one poll
 * interval on cv_, and Stop or the end of ctx cuts that wait short. The descriptor, buffer and
 * positions are used only by the thread in Next; mu_ guards stopped_.
 */
#include "platform/tail/tail.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/fsutil/fsutil.h"

namespace tail {
namespace {

constexpr size_t kReadSize = 64 * 1024;

using fsutil::SysError;

}  // namespace

errors::Result<std::unique_ptr<Tail>> Tail::File(std::string path, Config config) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(SysError("open", path, errno));
  std::unique_ptr<Tail> t(new Tail(std::move(path), config, fd));
  struct stat st;
  // t already owns fd here, so returning destroys t and closes the descriptor.
  if (::fstat(fd, &st) != 0) return std::unexpected(SysError("stat", t->path_, errno));
  t->dev_ = st.st_dev;
  t->ino_ = st.st_ino;
  int64_t size = st.st_size;
  // With kEnd and Offset -100 on a 1000-byte file, reading starts at 900; Offset -5000 clamps to
  // 0.
  int64_t pos = config.Whence == io::Whence::kEnd ? size + config.Offset : config.Offset;
  pos = std::clamp<int64_t>(pos, 0, size);
  if (::lseek(fd, pos, SEEK_SET) < 0) return std::unexpected(SysError("seek", t->path_, errno));
  t->pos_ = pos;
  return t;
}

Tail::Tail(std::string path, Config config, int fd)
    : path_(std::move(path)), config_(config), fd_(fd) {}

Tail::~Tail() {
  if (fd_ >= 0) ::close(fd_);
}

void Tail::Stop() {
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
  }
  cv_.NotifyAll();
}

std::optional<Line> Tail::Next(const context::Context& ctx) {
  while (true) {
    {
      std::lock_guard lock(mu_);
      if (stopped_) return std::nullopt;
    }
    if (ctx.Done()) return std::nullopt;
    if (auto line = TakeLine()) return line;
    auto more = Fill();
    // A read error skips CheckFile and ends the follower.
    if (more && !*more) more = CheckFile();
    if (!more) {
      err_ = more.error();
      return std::nullopt;
    }
    if (!*more && !Wait(ctx)) return std::nullopt;
  }
}

std::optional<Line> Tail::TakeLine() {
  std::string_view rest(buf_.data() + start_, buf_.size() - start_);
  size_t end = rest.find('\n');
  size_t take;
  size_t skip;
  // With MaxLineSize 4, "ab\ncdefgh" yields "ab", then the piece "cdef", while "gh" waits for
  // more.
  if (end != std::string_view::npos && end <= config_.MaxLineSize) {
    take = end;
    skip = end + 1;
  } else if (rest.size() >= config_.MaxLineSize) {
    take = skip = config_.MaxLineSize;
  } else {
    return std::nullopt;
  }
  Line line{std::string(rest.substr(0, take)), std::chrono::system_clock::now()};
  start_ += skip;
  return line;
}

errors::Result<bool> Tail::Fill() {
  // Handed-out bytes are dropped before reading, so the buffer does not grow with lines already
  // returned.
  if (start_ > 0) {
    buf_.erase(0, start_);
    start_ = 0;
  }
  size_t old = buf_.size();
  buf_.resize(old + kReadSize);
  ssize_t n;
  do {
    n = ::read(fd_, buf_.data() + old, kReadSize);
  } while (n < 0 && errno == EINTR);
  buf_.resize(old + std::max<ssize_t>(n, 0));
  if (n < 0) return std::unexpected(SysError("read", path_, errno));
  pos_ += n;
  return n > 0;
}

errors::Result<bool> Tail::CheckFile() {
  struct stat st;
  // A name that is missing for now (between the removal and the creation of a link) is
  // looked at again after the next interval.
  if (::stat(path_.c_str(), &st) != 0) return false;
  bool replaced = st.st_dev != dev_ || st.st_ino != ino_;
  // The same file, no shorter than what was read, has simply not grown; a shorter one was
  // truncated.
  if (!replaced && st.st_size >= pos_) return false;
  if (replaced) {
    // What the writer added to the old file before it moved on is read first.
    auto more = Fill();
    // An error or new bytes of the old file are answered first; the name is reopened only once the
    // old file gives nothing.
    if (!more || *more) return more;
    int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    // A failed reopen leaves the old file open and is tried again at the next check.
    if (fd < 0) return false;
    if (::fstat(fd, &st) != 0) {
      ::close(fd);
      return false;
    }
    ::close(fd_);
    fd_ = fd;
    dev_ = st.st_dev;
    ino_ = st.st_ino;
  } else if (::lseek(fd_, 0, SEEK_SET) < 0) {  // truncated: start over
    return std::unexpected(SysError("seek", path_, errno));
  }
  pos_ = 0;
  // An unfinished last line of the old content ends here rather than joining the new content.
  if (buf_.size() > start_) buf_ += '\n';
  return true;
}

bool Tail::Wait(const context::Context& ctx) {
  context::Registration wake = ctx.OnDone([this] {
    { std::lock_guard lock(mu_); }
    cv_.NotifyAll();
  });
  std::unique_lock lock(mu_);
  cv_.WaitUntil(lock, platform::sync::Clock::now() + config_.PollInterval,
                [&] { return stopped_ || ctx.Done(); });
  return !stopped_ && !ctx.Done();
}

}  // namespace tail
