// Byte streams through which file contents move between the HTTP layer and a store, in bounded
// chunks, so that files of any size pass in constant memory.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/context/context.h"
#include "platform/errors/errors.h"
#include "platform/io/io.h"

namespace storage {

// The io interfaces under the names the store uses.
using Reader = io::Reader;
using Whence = io::Whence;
// What a store opens for downloads and size checks.
using Stream = io::ReadSeekCloser;
// What a store opens to receive a file; a writer that was not closed leaves the file unfinished.
using Writer = io::WriteCloser;

// Chunk size of Copy: large enough that writes run at the speed of the disk.
inline constexpr size_t kCopyBufferSize = 1 << 20;

// Copies src into dst until src ends, in chunks of kCopyBufferSize, and answers the count of
// bytes copied. Stops with ctx's error when ctx ends between chunks. dst is not closed.
errors::Result<int64_t> Copy(const context::Context& ctx, Writer& dst, Reader& src);

}  // namespace storage
