/*
 * Fills one chunk buffer by repeated reads until the source ends or less than 64 KiB of room
 * remains.
 */
#include "registry/storage/stream_fill.h"

namespace storage {

namespace {
constexpr size_t kMinRead = 64 * 1024;
}  // namespace

errors::Result<Chunk> FillChunk(Reader& src, char* buf) {
  Chunk chunk;
  // With a 1 MiB buffer, reading stops once size exceeds 983040, so a chunk can come back short
  // without ending.
  while (chunk.size + kMinRead <= kCopyBufferSize) {
    errors::Result<size_t> n = src.Read(buf + chunk.size, kCopyBufferSize - chunk.size);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) {
      chunk.end = true;
      break;
    }
    chunk.size += *n;
  }
  return chunk;
}

}  // namespace storage
