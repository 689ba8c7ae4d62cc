// The one set of byte-stream interfaces through which request bodies, upload parts and stored
// files move, in bounded chunks, so that files of any size pass in constant memory. The HTTP
// layer serves a ReadSeeker; a store opens ReadSeekClosers and WriteClosers.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/errors/errors.h"

namespace io {

class Reader {
 public:
  virtual ~Reader() = default;
  // Fills up to n bytes of buf and answers how many it filled; 0 (for n > 0) is the end of the
  // stream and is never answered before it.
  virtual errors::Result<size_t> Read(char* buf, size_t n) = 0;
};

enum class Whence { kStart, kCurrent, kEnd };

// A readable, seekable stream. Seeking before the start is an error; a position past the end
// reads as the end.
class ReadSeeker : public Reader {
 public:
  // Moves the read position to offset relative to whence and answers the new position.
  virtual errors::Result<int64_t> Seek(int64_t offset, Whence whence) = 0;
  // The open file behind the stream, so that the kernel can send it; -1 when there is none.
  // The stream keeps ownership; the read position is not defined after the descriptor was used.
  virtual int FileDescriptor() const { return -1; }
};

// A ReadSeeker that holds a resource until closed. One stream serves one reader at a time.
class ReadSeekCloser : public ReadSeeker {
 public:
  virtual errors::Error Close() = 0;
};

// A writable byte stream.
class Writer {
 public:
  virtual ~Writer() = default;
  // Writes all n bytes or fails.
  virtual errors::Error Write(const char* data, size_t n) = 0;
};

// A writable, closable byte stream.
class WriteCloser : public Writer {
 public:
  // Finishes the stream; what was written to a stream that was not closed is unfinished.
  virtual errors::Error Close() = 0;
};

}  // namespace io
