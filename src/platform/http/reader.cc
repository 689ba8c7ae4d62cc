/*
 * Implements the whole-stream reader ReadAll, the seekable StringReader over an owned string, and
 * FileReader over a descriptor it owns. Reads return a zero count only at the end.
 */
#include "platform/http/reader.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/fmt/fmt.h"
#include "platform/http/text.h"

namespace http {

errors::Result<std::string> ReadAll(Reader& r) {
  std::string out;
  // Each round grows out by 64 KiB for the read and trims it back to what was read; a zero-byte
  // read marks the end.
  size_t chunk = 64 * 1024;
  for (;;) {
    size_t old = out.size();
    out.resize(old + chunk);
    auto n = r.Read(out.data() + old, chunk);
    if (!n) return std::unexpected(n.error());
    out.resize(old + *n);
    if (*n == 0) return out;
  }
}

errors::Result<size_t> StringReader::Read(char* buf, size_t n) {
  // Seek may put pos_ past the end, so the bounds check comes first; such a position reads 0 bytes
  // rather than underflowing the size subtraction.
  size_t count = pos_ < data_.size() ? std::min(n, data_.size() - pos_) : 0;
  std::memcpy(buf, data_.data() + pos_, count);
  pos_ += count;
  return count;
}

errors::Result<int64_t> StringReader::Seek(int64_t offset, Whence whence) {
  int64_t base = whence == Whence::kStart     ? 0
                 : whence == Whence::kCurrent ? static_cast<int64_t>(pos_)
                                              : static_cast<int64_t>(data_.size());
  // Only a negative result is refused; positions past the end are allowed. For example, with 10
  // bytes, Seek(-3, kEnd) gives 7 and Seek(5, kEnd) gives 15.
  if (base + offset < 0) return std::unexpected(errors::New("seek: negative position"));
  pos_ = static_cast<size_t>(base + offset);
  return base + offset;
}

errors::Result<std::unique_ptr<FileReader>> FileReader::Open(const std::string& path) {
  // O_CLOEXEC keeps the descriptor out of any child process.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(detail::ErrnoError("open", path));
  return std::make_unique<FileReader>(fd);
}

FileReader::~FileReader() { ::close(fd_); }

errors::Result<size_t> FileReader::Read(char* buf, size_t n) {
  for (;;) {
    ssize_t got = ::read(fd_, buf, n);
    // A 0 return, the end of the file, passes through as a zero count. EINTR is retried, and other
    // failures name "file" rather than the path.
    if (got >= 0) return static_cast<size_t>(got);
    if (errno != EINTR) return std::unexpected(detail::ErrnoError("read", "file"));
  }
}

errors::Result<int64_t> FileReader::Seek(int64_t offset, Whence whence) {
  int w = whence == Whence::kStart ? SEEK_SET : whence == Whence::kCurrent ? SEEK_CUR : SEEK_END;
  off_t pos = ::lseek(fd_, offset, w);
  if (pos < 0) return std::unexpected(detail::ErrnoError("seek", "file"));
  return static_cast<int64_t>(pos);
}

namespace detail {

errors::Error ErrnoError(std::string_view op, std::string_view what) {
  // errno is read here, so this must be called right after the failing call, before anything else
  // can change errno.
  return fmt::Errorf("%s %s: %s", op, what, std::string(strerror(errno)));
}

}  // namespace detail
}  // namespace http
