// Compress: a gzip-compressed tar of a service's directory, produced while it is sent.
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "platform/fmt/fmt.h"
#include "platform/fsutil/fsutil.h"
#include "platform/path/path.h"
#include "registry/backend/disklogserver/backend.h"

namespace disklogserver {
namespace {

constexpr size_t kCopySize = 256 * 1024;

using fsutil::SysError;

// Writes the archive's compressed bytes to out; remembers the first failure.
struct Sink {
  io::Writer& out;
  errors::Error err;

  static la_ssize_t Write(struct archive* a, void* self, const void* buf, size_t n) {
    auto* sink = static_cast<Sink*>(self);
    if (errors::Error err = sink->out.Write(static_cast<const char*>(buf), n)) {
      sink->err = err;
      archive_set_error(a, EIO, "%s", err.Message().c_str());
      return -1;
    }
    return static_cast<la_ssize_t>(n);
  }
};

class TarWriter {
 public:
  TarWriter(const context::Context& ctx, struct archive* a, std::string root)
      : ctx_(ctx), a_(a), root_(std::move(root)), buf_(kCopySize) {}

  // Adds the regular files under dir (relative to the root), in lexical order.
  errors::Error Walk(const std::string& rel) {
    std::string dir = rel.empty() ? root_ : path::Join({root_, rel});
    auto names = fsutil::ReadDirNames(dir);
    if (!names) return names.error();
    for (const std::string& name : *names) {
      if (errors::Error err = ctx_.Err()) return err;
      std::string child = rel.empty() ? name : rel + "/" + name;
      std::string full = path::Join({root_, child});
      struct stat st;
      if (::lstat(full.c_str(), &st) != 0) return SysError("lstat", full, errno);
      errors::Error err;
      if (S_ISDIR(st.st_mode)) {
        err = Walk(child);
      } else if (S_ISREG(st.st_mode)) {
        err = AddFile(child, full, st);
      }
      if (err) return err;
    }
    return {};
  }

 private:
  errors::Error ArchiveError() {
    return errors::New(archive_error_string(a_) ? archive_error_string(a_) : "archive failure");
  }

  // The header from the file's metadata, then exactly the size it gave: a file that grows
  // meanwhile is cut there, one that shrinks is padded.
  errors::Error AddFile(const std::string& rel, const std::string& full, const struct stat& st) {
    int fd = ::open(full.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return SysError("open", full, errno);
    struct Closer {
      int fd;
      ~Closer() { ::close(fd); }
    } closer{fd};
    struct archive_entry* entry = archive_entry_new();
    archive_entry_copy_stat(entry, &st);
    archive_entry_set_pathname(entry, rel.c_str());
    int rc = archive_write_header(a_, entry);
    archive_entry_free(entry);
    if (rc != ARCHIVE_OK) return ArchiveError();
    int64_t left = st.st_size;
    while (left > 0) {
      if (errors::Error err = ctx_.Err()) return err;
      size_t want = static_cast<size_t>(std::min<int64_t>(left, buf_.size()));
      ssize_t n = ::read(fd, buf_.data(), want);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return SysError("read", full, errno);
      if (n == 0) {  // shrunk: zeros stand for the missing bytes
        std::fill(buf_.begin(), buf_.begin() + static_cast<ptrdiff_t>(want), 0);
        n = static_cast<ssize_t>(want);
      }
      if (archive_write_data(a_, buf_.data(), static_cast<size_t>(n)) < 0) return ArchiveError();
      left -= n;
    }
    return {};
  }

  const context::Context& ctx_;
  struct archive* a_;
  std::string root_;
  std::vector<char> buf_;
};

}  // namespace

errors::Error Backend::Compress(const context::Context& ctx, const std::string& service,
                                io::Writer& out) {
  auto paths = kivoCloud::centralLogging::ServiceDir(logDir, service);
  if (!paths) return fmt::Errorf("unable to tar files - %w", paths.error());
  const std::string& dir = paths->first;
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) {
    return fmt::Errorf("unable to tar files - %w", SysError("stat", dir, errno));
  }
  struct archive* a = archive_write_new();
  if (a == nullptr) return errors::New("unable to tar files - out of memory");
  Sink sink{out, {}};
  archive_write_set_format_pax_restricted(a);
  archive_write_add_filter_gzip(a);
  archive_write_set_bytes_in_last_block(a, 1);  // no padding after the gzip stream
  errors::Error err;
  if (archive_write_open(a, &sink, nullptr, &Sink::Write, nullptr) != ARCHIVE_OK) {
    err = errors::New(archive_error_string(a) ? archive_error_string(a) : "archive failure");
  } else {
    err = TarWriter(ctx, a, dir).Walk("");
  }
  // Closing writes the end of the tar and of the gzip stream.
  if (archive_write_close(a) != ARCHIVE_OK && !err) {
    err = errors::New(archive_error_string(a) ? archive_error_string(a) : "archive failure");
  }
  archive_write_free(a);
  if (sink.err && !err) err = sink.err;
  return err;
}

}  // namespace disklogserver
