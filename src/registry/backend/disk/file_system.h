// FileSystem: the system calls through which the disk store writes files and makes them
// durable. The store calls nothing else for these steps, so a test can put a forwarding wrapper
// in its place that watches or fails them. Each call answers as the system call does, with
// errno set on failure. Thread-safe.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

namespace disk {

class FileSystem {
 public:
  virtual ~FileSystem() = default;
  virtual int Open(const std::string& path, int flags, mode_t mode);
  virtual ssize_t Write(int fd, const char* data, size_t n);
  virtual int Close(int fd);
  // fsync(2).
  virtual int Sync(int fd);
  // sync_file_range(2): starts (or with the wait flags, waits for) the write-back of a range.
  virtual int SyncRange(int fd, off_t offset, off_t n, unsigned int flags);
  // Opens the directory and fsyncs it, so that the names in it last.
  virtual int SyncDir(const std::string& path);
  virtual int Rename(const std::string& from, const std::string& to);
};

// The system's own calls.
std::shared_ptr<FileSystem> SystemFileSystem();

}  // namespace disk
