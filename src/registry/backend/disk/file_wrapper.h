// FileWrapper: an open file of the disk store, readable, seekable and writable. A file that could
// not be opened in place is written under a temporary path and moved onto its target at Close.
#pragma once

#include <string>

#include "registry/storage/stream.h"

namespace disk {

class FileWrapper : public storage::Stream, public storage::Writer {
 public:
  // Takes ownership of fd. tmp_path is empty unless the file was opened under a temporary name.
  FileWrapper(int fd, std::string original_path, std::string tmp_path)
      : fd_(fd), originalPath(std::move(original_path)), tmpPath(std::move(tmp_path)) {}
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
  int fd_;
  std::string originalPath;
  std::string tmpPath;
};

}  // namespace disk
