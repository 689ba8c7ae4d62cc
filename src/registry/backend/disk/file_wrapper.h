// FileWrapper: an open file of the disk store, readable, seekable and writable. A file that could
// not be opened in place is written under a temporary path and moved onto its target at Close.
// A durable writer starts writing its data back to disk while it is written, and syncs it at
// Close, so that the sync at the end has little left to do.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

#include "registry/backend/disk/file_system.h"
#include "registry/storage/stream.h"

namespace disk {

class FileWrapper : public storage::Stream, public storage::Writer {
 public:
  // Takes ownership of fd. tmp_path is empty unless the file was opened under a temporary name.
  // fs carries the writes, syncs and renames; with durable, Close syncs the file (and the
  // directory of a temporary file moved onto its target).
  FileWrapper(int fd, std::string original_path, std::string tmp_path,
              std::shared_ptr<FileSystem> fs = SystemFileSystem(), bool durable = false)
      : fd_(fd),
        originalPath(std::move(original_path)),
        tmpPath(std::move(tmp_path)),
        fs_(std::move(fs)),
        durable_(durable) {}
  ~FileWrapper() override;
  FileWrapper(const FileWrapper&) = delete;
  FileWrapper& operator=(const FileWrapper&) = delete;

  errors::Result<size_t> Read(char* buf, size_t n) override;
  errors::Result<int64_t> Seek(int64_t offset, storage::Whence whence) override;
  errors::Error Write(const char* data, size_t n) override;
  // Closes the file, then moves a temporary file onto its target; the first failure is answered.
  errors::Error Close() override;
  int FileDescriptor() const override { return fd_; }

 private:
  // Starts the write-back of the bytes written since the last window once they fill one, and
  // waits for the window before it, so that dirty pages stay bounded.
  void writeBehind(size_t n);

  int fd_;
  std::string originalPath;
  std::string tmpPath;
  std::shared_ptr<FileSystem> fs_;
  bool durable_;
  off_t end_ = -1;     // where the next write lands; -1 until the first write
  off_t started_ = 0;  // write-back has been started for the bytes before this offset
  off_t waited_ = 0;   // the bytes before this offset are known written back
};

}  // namespace disk
