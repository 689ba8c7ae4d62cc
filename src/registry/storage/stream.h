// Byte streams through which file contents move between the HTTP layer and a store, in bounded
// chunks, so that files of any size pass in constant memory.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/context/context.h"
#include "platform/errors/errors.h"
#include "platform/io/io.h"

namespace storage {

// A source of bytes read in order.
using Reader = io::Reader;

enum class Whence { kStart, kCurrent, kEnd };

// A readable, seekable, closable byte stream: what a store opens for downloads and size checks.
// One stream serves one reader at a time.
class Stream : public Reader {
 public:
  // Moves the read position to offset relative to whence and answers the new position.
  virtual errors::Result<int64_t> Seek(int64_t offset, Whence whence) = 0;
  virtual errors::Error Close() = 0;
  // The open file behind the stream, for zero-copy sending, or -1 when there is none. The stream
  // keeps ownership; the read position is not defined after the descriptor has been used.
  virtual int FileDescriptor() const { return -1; }
};

// A writable, closable byte stream: what a store opens to receive a file.
class Writer {
 public:
  virtual ~Writer() = default;
  // Writes all n bytes or fails.
  virtual errors::Error Write(const char* data, size_t n) = 0;
  // Finishes the file; a writer that was not closed leaves the file unfinished.
  virtual errors::Error Close() = 0;
};

// Chunk size of Copy: large enough that writes run at the speed of the disk.
inline constexpr size_t kCopyBufferSize = 1 << 20;

// Copies src into dst until src ends, in chunks of kCopyBufferSize, and answers the count of
// bytes copied. Stops with ctx's error when ctx ends between chunks. dst is not closed.
errors::Result<int64_t> Copy(const context::Context& ctx, Writer& dst, Reader& src);

}  // namespace storage
