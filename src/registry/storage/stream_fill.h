// The chunked reading shared by Copy and CopyDigest.
#pragma once

#include <cstddef>

#include "registry/storage/stream.h"

namespace storage {

struct Chunk {
  size_t size = 0;
  bool end = false;  // src ended
};

// Fills buf (kCopyBufferSize bytes) as far as src allows, so each write is one large chunk.
// Every read asks for 64 KiB or more: upload parts take reads that large straight from the
// network into buf, while small ones pass through a buffer of their own.
errors::Result<Chunk> FillChunk(Reader& src, char* buf);

}  // namespace storage
