// Byte-stream helpers of the HTTP layer: the shared Reader, seekable content for serving, and
// small implementations over a string and over an open file.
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

enum class Whence { kStart, kCurrent, kEnd };

// A readable, seekable stream, what ServeContent serves. Seeking before the start is an error;
// a position past the end reads as the end.
class ReadSeeker : public Reader {
 public:
  // Moves the read position to offset relative to whence and answers the new position.
  virtual errors::Result<int64_t> Seek(int64_t offset, Whence whence) = 0;
  // The open file behind the stream, so that the kernel can send it; -1 when there is none.
  // The stream keeps ownership; the read position is not defined after the descriptor was used.
  virtual int FileDescriptor() const { return -1; }
};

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
