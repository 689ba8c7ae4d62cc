#include "registry/storage/stream.h"

#include <memory>

namespace storage {

namespace {
constexpr size_t kMinRead = 64 * 1024;
}  // namespace

errors::Result<int64_t> Copy(const context::Context& ctx, Writer& dst, Reader& src) {
  auto buf = std::make_unique_for_overwrite<char[]>(kCopyBufferSize);
  int64_t total = 0;
  for (;;) {
    if (errors::Error err = ctx.Err()) return std::unexpected(err);
    // Fill the buffer as far as the source allows, so each write is one large chunk. Every read
    // asks for kMinRead bytes or more: upload parts take reads that large straight from the
    // network into this buffer, while small ones pass through a buffer of their own.
    size_t filled = 0;
    bool end = false;
    while (filled + kMinRead <= kCopyBufferSize) {
      errors::Result<size_t> n = src.Read(buf.get() + filled, kCopyBufferSize - filled);
      if (!n) return std::unexpected(n.error());
      if (*n == 0) {
        end = true;
        break;
      }
      filled += *n;
    }
    if (filled > 0) {
      if (errors::Error err = dst.Write(buf.get(), filled)) return std::unexpected(err);
      total += static_cast<int64_t>(filled);
    }
    if (end) return total;
  }
}

}  // namespace storage
