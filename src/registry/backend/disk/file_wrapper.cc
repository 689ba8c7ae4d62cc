#include "registry/backend/disk/file_wrapper.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "registry/backend/disk/disk_provider.h"

namespace disk {

FileWrapper::~FileWrapper() {
  if (fd_ >= 0) ::close(fd_);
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
  while (n > 0) {
    ssize_t put = ::write(fd_, data, n);
    if (put < 0) {
      if (errno == EINTR) continue;
      return NewPathError("write", tmpPath.empty() ? originalPath : tmpPath, errno);
    }
    data += put;
    n -= static_cast<size_t>(put);
  }
  return {};
}

errors::Error FileWrapper::Close() {
  if (fd_ < 0) return NewPathError("close", originalPath, EBADF);
  int rc = ::close(fd_);
  fd_ = -1;
  if (rc != 0) return NewPathError("close", originalPath, errno);
  if (!tmpPath.empty() && std::rename(tmpPath.c_str(), originalPath.c_str()) != 0) {
    return NewPathError("rename " + tmpPath, originalPath, errno);
  }
  return {};
}

}  // namespace disk
