/*
 * Gzip-compresses a rotated log file into an archive name that is not yet taken, then deletes the
 * original. Any failure before the archive is fully closed removes the partial archive and leaves
 * the original in place.
 */
#include "klog/compress.h"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "klog/logging.h"
#include "platform/fmt/fmt.h"

namespace klog {
namespace {

// Creates the first free archive name for path; the descriptor and the name.
errors::Result<std::pair<int, std::string>> createArchive(const std::string& path) {
  for (int n = 0;; ++n) {
    std::string name = n == 0 ? fmt::Sprintf("%v.gz", path) : fmt::Sprintf("%v.%d.gz", path, n);
    // O_EXCL makes the open fail with EEXIST when the name is taken, so an existing archive is
    // never overwritten and claiming the name is atomic.
    int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) return std::pair{fd, name};
    // Any error other than a taken name ends the search.
    if (errno != EEXIST) return std::unexpected(detail::pathError("open", name, errno));
  }
}

}  // namespace

errors::Error CompressAndReplace(const context::Context& ctx, std::string_view pathView) {
  std::string path(pathView);
  int in = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return detail::pathError("open", path, errno);
  auto archive = createArchive(path);
  if (!archive) {
    close(in);
    return archive.error();
  }
  auto [fd, name] = *archive;
  // gzdopen takes over fd, so later the descriptor is closed by gzclose, and only on this failure
  // is it closed by hand.
  gzFile gz = gzdopen(fd, "wb");
  if (gz == nullptr) {
    close(fd);
    close(in);
    unlink(name.c_str());
    return errors::New(fmt::Sprintf("gzip %s: cannot start the stream", name));
  }
  errors::Error err;
  char buf[4096];
  for (;;) {
    // The context is checked before each 4096-byte read, so cancellation stops between chunks and
    // counts as a failure.
    if (err = ctx.Err(); err) break;
    ssize_t n = read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = detail::pathError("read", path, errno);
      break;
    }
    if (n == 0) break;
    // gzwrite returns the number of uncompressed bytes taken, and any shorter count is treated as
    // failure.
    if (gzwrite(gz, buf, static_cast<unsigned>(n)) != n) {
      err = errors::New(fmt::Sprintf("gzip %s: write failed", name));
      break;
    }
  }
  close(in);
  // gzclose writes the remaining compressed data, so its failure matters, but it is only recorded
  // when no earlier error exists.
  if (int rc = gzclose(gz); rc != Z_OK && !err) {
    err = errors::New(fmt::Sprintf("gzip %s: close failed (%d)", name, rc));
  }
  if (err) {
    unlink(name.c_str());
    return err;
  }
  // The original is deleted only after the archive is complete; if the unlink fails, both files
  // remain.
  if (unlink(path.c_str()) != 0) return detail::pathError("remove", path, errno);
  return {};
}

}  // namespace klog
