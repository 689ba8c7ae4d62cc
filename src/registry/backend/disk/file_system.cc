/*
 * Forwards each FileSystem call straight to the matching system call, so every answer is the
 * system's return value with its errno. SyncDir opens the directory read-only, fsyncs it and
 * closes it again. SystemFileSystem creates one shared instance on first use and hands it to every
 * caller.
 */
#include "registry/backend/disk/file_system.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace disk {

int FileSystem::Open(const std::string& path, int flags, mode_t mode) {
  return ::open(path.c_str(), flags, mode);
}

ssize_t FileSystem::Write(int fd, const char* data, size_t n) { return ::write(fd, data, n); }

int FileSystem::Close(int fd) { return ::close(fd); }

int FileSystem::Sync(int fd) { return ::fsync(fd); }

int FileSystem::SyncRange(int fd, off_t offset, off_t n, unsigned int flags) {
  return ::sync_file_range(fd, offset, n, flags);
}

int FileSystem::SyncDir(const std::string& path) {
  // The parent of a bare relative name ("vm_dir" under the base path ".") is the working
  // directory.
  int fd = Open(path.empty() ? "." : path, O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (fd < 0) return -1;
  int rc = Sync(fd);
  // Close may overwrite errno, so the fsync's error is saved here and put back for the caller.
  int err = errno;
  Close(fd);
  errno = err;
  return rc;
}

int FileSystem::Rename(const std::string& from, const std::string& to) {
  return std::rename(from.c_str(), to.c_str());
}

std::shared_ptr<FileSystem> SystemFileSystem() {
  static std::shared_ptr<FileSystem> fs = std::make_shared<FileSystem>();
  return fs;
}

}  // namespace disk
