/*
 * Copies a reader into a writer through one reused chunk buffer, checking ctx before each chunk.
 * Returns the total byte count or the first read, write or context error.
 */
#include "registry/storage/stream.h"

#include <memory>

#include "registry/storage/stream_fill.h"

namespace storage {

errors::Result<int64_t> Copy(const context::Context& ctx, Writer& dst, Reader& src) {
  auto buf = std::make_unique_for_overwrite<char[]>(kCopyBufferSize);
  int64_t total = 0;
  for (;;) {
    if (errors::Error err = ctx.Err()) return std::unexpected(err);
    auto filled = FillChunk(src, buf.get());
    if (!filled) return std::unexpected(filled.error());
    if (filled->size > 0) {
      if (errors::Error err = dst.Write(buf.get(), filled->size)) return std::unexpected(err);
      total += static_cast<int64_t>(filled->size);
    }
    // A final chunk can carry bytes and end together, so it is written before returning.
    if (filled->end) return total;
  }
}

}  // namespace storage
