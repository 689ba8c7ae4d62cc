/*
 * Opens regular files for reading so that every reader of one file shares one descriptor, while
 * each reader keeps its own position. Open stats the path and, under mu_, looks in open_ for a
 * live descriptor whose device and inode match. If it finds none, it opens the file anew, records
 * a weak reference to it and sweeps dead entries. Each SharedReader holds a strong reference, so
 * the descriptor is closed when the last reader closes or is destroyed. Readers use pread at their
 * own offset, so they never move a shared file position.
 */
#include "registry/backend/disk/shared_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/fmt/fmt.h"
#include "registry/backend/disk/disk_provider.h"
#include "registry/storage/errors.h"

namespace disk {

// An open file and what it was when opened.
struct detail::SharedDescriptor {
  // Device and inode record which file was opened; Open compares them with a fresh stat of the
  // path to tell whether the path still names this file.
  SharedDescriptor(int fd, const struct stat& st) : fd(fd), dev(st.st_dev), ino(st.st_ino) {}
  // Runs when the last SharedReader drops its reference; copying is deleted so that no two objects
  // close one descriptor.
  ~SharedDescriptor() { ::close(fd); }
  SharedDescriptor(const SharedDescriptor&) = delete;
  SharedDescriptor& operator=(const SharedDescriptor&) = delete;

  const int fd;
  const dev_t dev;
  const ino_t ino;
};

namespace {

using Descriptor = detail::SharedDescriptor;

// One reader's view of a shared descriptor: reads at its own position.
class SharedReader : public storage::Stream {
 public:
  SharedReader(std::shared_ptr<const Descriptor> file, std::string path)
      : file_(std::move(file)), path_(std::move(path)) {}

  // pread reads at pos_ and leaves the shared descriptor's offset alone, so concurrent readers do
  // not disturb each other. It is retried on EINTR and returns 0 at end of file.
  errors::Result<size_t> Read(char* buf, size_t n) override {
    if (!file_) return std::unexpected(NewPathError("read", path_, EBADF));
    for (;;) {
      ssize_t got = ::pread(file_->fd, buf, n, pos_);
      if (got >= 0) {
        pos_ += got;
        return static_cast<size_t>(got);
      }
      if (errno != EINTR) return std::unexpected(NewPathError("read", path_, errno));
    }
  }

  // Only pos_ changes. kEnd uses the size as fstat reports it now, e.g. a size of 100 with offset
  // -10 gives 90. A result below zero fails with EINVAL; a position past the end is allowed, and
  // Read there returns 0.
  errors::Result<int64_t> Seek(int64_t offset, storage::Whence whence) override {
    if (!file_) return std::unexpected(NewPathError("seek", path_, EBADF));
    int64_t base = pos_;
    if (whence == storage::Whence::kStart) base = 0;
    if (whence == storage::Whence::kEnd) {
      struct stat st;
      if (::fstat(file_->fd, &st) != 0) return std::unexpected(NewPathError("seek", path_, errno));
      base = st.st_size;
    }
    if (base + offset < 0) return std::unexpected(NewPathError("seek", path_, EINVAL));
    pos_ = base + offset;
    return pos_;
  }

  int FileDescriptor() const override { return file_ ? file_->fd : -1; }

  // Drops only this reader's reference; the descriptor stays open while other readers hold it.
  // After this, Read and Seek fail with EBADF.
  errors::Error Close() override {
    file_.reset();
    return {};
  }

 private:
  std::shared_ptr<const Descriptor> file_;
  const std::string path_;
  off_t pos_ = 0;
};

}  // namespace

errors::Result<std::unique_ptr<storage::Stream>> SharedFiles::Open(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(NewPathError("open", path, errno));
  auto not_regular = [&] {
    return errors::Make<storage::NotFoundError>(fmt::Sprintf("open %s: not a regular file", path));
  };
  if (!S_ISREG(st.st_mode)) return std::unexpected(not_regular());
  {
    std::lock_guard lock(mu_);
    auto it = open_.find(path);
    // lock() yields null once every reader has gone. A device or inode mismatch means another file
    // now sits at the path, so a new descriptor is opened and replaces the entry.
    if (auto file = it == open_.end() ? nullptr : it->second.lock();
        file && file->dev == st.st_dev && file->ino == st.st_ino) {
      return std::make_unique<SharedReader>(std::move(file), path);
    }
  }
  // Non-blocking, so that opening a FIFO put there since does not wait for a writer; only
  // regular files are handed out, then with blocking reads again.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::unexpected(NewPathError("open", path, errno));
  // Closes fd on each failure that comes before the Descriptor takes ownership of it.
  auto fail = [fd](errors::Error err) {
    ::close(fd);
    return std::unexpected(std::move(err));
  };
  // Checks what was actually opened, since the path may have changed after the first stat; st is
  // refreshed so the Descriptor records the opened file's identity.
  if (::fstat(fd, &st) != 0) return fail(NewPathError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return fail(not_regular());
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return fail(NewPathError("fcntl", path, errno));
  }
  auto file = std::make_shared<const Descriptor>(fd, st);
  std::lock_guard lock(mu_);
  // Two concurrent Opens of one path may each open a descriptor; whichever stores last is the one
  // later Opens find.
  open_[path] = file;
  SweepLocked();
  return std::make_unique<SharedReader>(std::move(file), path);
}

// Sweeps only once the map reaches sweep_at_, then sets the next threshold to twice the live count
// but never below kFirstSweep. For example, 1500 entries with 600 live leaves 600, and the next
// sweep comes at 1200.
void SharedFiles::SweepLocked() {
  if (open_.size() < sweep_at_) return;
  std::erase_if(open_, [](const auto& entry) { return entry.second.expired(); });
  sweep_at_ = std::max(kFirstSweep, 2 * open_.size());
}

}  // namespace disk
