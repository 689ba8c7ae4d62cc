/*
 * Hashes a file as it grows, on a thread of its own. Written records the newest end. Run wakes,
 * reads from the last hashed byte to that end with pread outside the lock, and waits again. Finish
 * sets finishing_ and waits for done_ before taking the digest. Destruction requests a stop, which
 * ends Run's wait.
 */
#include "client/part_hasher.h"

#include <unistd.h>

#include <cerrno>
#include <vector>

#include "platform/fsutil/fsutil.h"

namespace client {

PartHasher::PartHasher(int fd, std::string path)
    : fd_(fd), path_(std::move(path)), thread_([this](std::stop_token stop) { Run(stop); }) {}

PartHasher::~PartHasher() {
  thread_.request_stop();
  thread_.join();
}

void PartHasher::Written(int64_t end) {
  {
    std::lock_guard lock(mu_);
    written_ = end;
  }
  cv_.notify_one();
}

errors::Result<std::string> PartHasher::Finish() {
  std::unique_lock lock(mu_);
  finishing_ = true;
  cv_.notify_one();
  cv_.wait(lock, [&] { return done_; });
  if (err_) return std::unexpected(err_);
  return crypto::Hex(hash_.Final());
}

void PartHasher::Run(std::stop_token stop) {
  std::vector<char> buf(1 << 20);
  int64_t hashed = 0;
  std::unique_lock lock(mu_);
  while (true) {
    // The wait returns false when a stop is requested, and Run then leaves without setting done_.
    if (!cv_.wait(lock, stop, [&] { return written_ > hashed || finishing_; })) return;
    // Only reached while finishing with nothing left to hash.
    if (written_ == hashed) break;  // finishing, and everything is hashed
    int64_t end = written_;
    lock.unlock();
    while (hashed < end && !err_) {
      size_t want = static_cast<size_t>(std::min<int64_t>(end - hashed, buf.size()));
      ssize_t n = ::pread(fd_, buf.data(), want, hashed);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // A read of 0 before end means the file is shorter than reported, so it counts as EIO.
        err_ = fsutil::SysError("read", path_, n < 0 ? errno : EIO);
        break;
      }
      hash_.Update(buf.data(), static_cast<size_t>(n));
      hashed += n;
    }
    lock.lock();
    if (err_) break;
  }
  done_ = true;
  cv_.notify_all();
}

}  // namespace client
