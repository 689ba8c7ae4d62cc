// Byte-stream helpers of the HTTP layer: the io interfaces under the names it uses, and small
// seekable streams over a string and over an open file.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/errors/errors.h"
#include "platform/io/io.h"

namespace http {

using Reader = io::Reader;

// Returned by a body or part reader whose stream ended before the data it announced
// ("unexpected EOF").
extern const errors::Error ErrUnexpectedEOF;

// ReadAll reads r to its end.
errors::Result<std::string> ReadAll(Reader& r);

using Whence = io::Whence;
// What ServeContent serves.
using ReadSeeker = io::ReadSeeker;

// StringReader reads from a string it owns.
class StringReader : public ReadSeeker {
 public:
  explicit StringReader(std::string data) : data_(std::move(data)) {}
  errors::Result<size_t> Read(char* buf, size_t n) override;
  errors::Result<int64_t> Seek(int64_t offset, Whence whence) override;

 private:
  std::string data_;
  size_t pos_ = 0;
};

// FileReader reads a file it keeps open until destruction.
class FileReader : public ReadSeeker {
 public:
  static errors::Result<std::unique_ptr<FileReader>> Open(const std::string& path);
  explicit FileReader(int fd) : fd_(fd) {}
  ~FileReader() override;
  FileReader(const FileReader&) = delete;
  FileReader& operator=(const FileReader&) = delete;

  errors::Result<size_t> Read(char* buf, size_t n) override;
  errors::Result<int64_t> Seek(int64_t offset, Whence whence) override;
  int FileDescriptor() const override { return fd_; }

 private:
  int fd_;
};

}  // namespace http
