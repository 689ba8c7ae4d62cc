#include "registry/backend/disk/file_wrapper.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "registry/backend/disk/disk_provider.h"

namespace disk {

namespace {
// Write-back is started every this many bytes, and waited for once this many bytes further
// on: the disk works through a few windows while the writer goes on, and what is left for the
// final sync stays small.
constexpr off_t kWriteBehindWindow = 8 << 20;
constexpr off_t kWriteBehindLag = 32 << 20;
}  // namespace

FileWrapper::~FileWrapper() {
  if (fd_ >= 0) fs_->Close(fd_);
}

errors::Result<size_t> FileWrapper::Read(char* buf, size_t n) {
  for (;;) {
    ssize_t got = ::read(fd_, buf, n);
    if (got >= 0) return static_cast<size_t>(got);
    if (errno != EINTR) return std::unexpected(NewPathError("read", originalPath, errno));
  }
}

errors::Result<int64_t> FileWrapper::Seek(int64_t offset, storage::Whence whence) {
  int how = whence == storage::Whence::kStart     ? SEEK_SET
            : whence == storage::Whence::kCurrent ? SEEK_CUR
                                                  : SEEK_END;
  off_t pos = ::lseek(fd_, offset, how);
  if (pos < 0) return std::unexpected(NewPathError("seek", originalPath, errno));
  return static_cast<int64_t>(pos);
}

errors::Error FileWrapper::Write(const char* data, size_t n) {
  const size_t total = n;
  while (n > 0) {
    ssize_t put = fs_->Write(fd_, data, n);
    if (put < 0) {
      if (errno == EINTR) continue;
      return NewPathError("write", tmpPath.empty() ? originalPath : tmpPath, errno);
    }
    data += put;
    n -= static_cast<size_t>(put);
  }
  if (durable_) writeBehind(total);
  return {};
}

void FileWrapper::writeBehind(size_t n) {
  if (end_ < 0) {
    // Appending writers land at the end, wherever the offset stands.
    off_t size = ::lseek(fd_, 0, SEEK_END);
    end_ = started_ = waited_ = size < 0 ? 0 : size - static_cast<off_t>(n);
  }
  end_ += static_cast<off_t>(n);
  if (end_ - started_ < kWriteBehindWindow) return;
  // Failures here only lose the head start; the sync at Close reports what matters.
  fs_->SyncRange(fd_, started_, end_ - started_, SYNC_FILE_RANGE_WRITE);
  started_ = end_;
  off_t behind = started_ - kWriteBehindLag;
  if (behind > waited_) {
    fs_->SyncRange(
        fd_, waited_, behind - waited_,
        SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
    waited_ = behind;
  }
}

errors::Error FileWrapper::Close() {
  if (fd_ < 0) return NewPathError("close", originalPath, EBADF);
  const std::string& written = tmpPath.empty() ? originalPath : tmpPath;
  int sync_err = durable_ && fs_->Sync(fd_) != 0 ? errno : 0;
  int rc = fs_->Close(fd_);
  int close_err = errno;
  fd_ = -1;
  if (sync_err != 0) return NewPathError("sync", written, sync_err);
  if (rc != 0) return NewPathError("close", originalPath, close_err);
  if (!tmpPath.empty()) {
    if (fs_->Rename(tmpPath, originalPath) != 0) {
      return NewPathError("rename " + tmpPath, originalPath, errno);
    }
    std::string dir = std::filesystem::path(originalPath).parent_path().string();
    if (durable_ && fs_->SyncDir(dir) != 0) return NewPathError("sync", dir, errno);
  }
  return {};
}

}  // namespace disk
