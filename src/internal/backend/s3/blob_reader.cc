/*
 * Serves one object as a seekable stream by fetching byte ranges into a single reused buffer.
 * NewBlobReader heads the object once to learn its size. Read refills the buffer only when the
 * position leaves the window [bufStart, bufStart + bufWritten). Seek only moves the position, so
 * seeking back inside the window costs no request.
 */
#include "internal/backend/s3/blob_reader.h"

#include <algorithm>
#include <cstring>

#include "internal/backend/s3/objects.h"
#include "internal/registry/metrics/metrics.h"
#include "platform/fmt/fmt.h"

namespace internal::backend::s3 {

namespace metrics = internal::registry::metrics;

errors::Result<std::unique_ptr<BlobReader>> NewBlobReader(const context::Context& ctx,
                                                          ReaderConfig conf) {
  auto head = conf.Client->HeadObject(ctx, conf.Bucket, conf.Key);
  if (!head) {
    if (::s3::IsNotFound(head.error())) return std::unexpected(ObjectNotFound(conf.Key));
    return std::unexpected(head.error());
  }
  // Without a length the reader cannot bound its ranges or Seek from the end, so it is refused.
  if (!head->ContentLength) {
    return std::unexpected(fmt::Errorf("failed to get content length for %s", conf.Key));
  }
  int64_t size = *head->ContentLength;
  return std::unique_ptr<BlobReader>(new BlobReader(ctx, std::move(conf), size));
}

errors::Result<size_t> BlobReader::Read(char* p, size_t n) {
  if (closed) return std::unexpected(errors::New("read on closed reader"));
  if (objReaderPos >= objSize || n == 0) return 0;
  // Refills when the position lies outside the window; the buffer of BufferSize bytes is allocated
  // on the first fetch.
  if (objReaderPos < bufStart || objReaderPos >= bufStart + bufWritten) {
    if (buf.empty()) buf.resize(conf.BufferSize);
    // The range is inclusive and clipped to the last byte. Example: with size 5,000,000, position
    // 4,194,304 and a 2,097,152-byte buffer, last is 4,999,999 and the fetch brings 805,696 bytes.
    int64_t last =
        std::min<int64_t>(objReaderPos + static_cast<int64_t>(buf.size()) - 1, objSize - 1);
    int64_t got = 0;
    ::s3::Sink sink = [&](const char* data, size_t len) -> errors::Error {
      // Keeps memcpy inside the buffer whatever the store sends.
      if (got + static_cast<int64_t>(len) > static_cast<int64_t>(buf.size())) {
        return errors::New("the store sent more than the range asked for");
      }
      std::memcpy(buf.data() + got, data, len);
      got += static_cast<int64_t>(len);
      return {};
    };
    auto fetched = conf.Client->GetObject(ctx, conf.Bucket, conf.Key, sink,
                                          std::make_pair(objReaderPos, last));
    if (!fetched)
      return std::unexpected(fmt::Errorf("failed to fetch object range: %w", fetched.error()));
    // A body shorter than the range is an unexpected EOF, so a partial window is never served.
    if (got != last - objReaderPos + 1) {
      return std::unexpected(
          fmt::Errorf("failed to read response body: %w", errors::New("unexpected EOF")));
    }
    metrics::BackendS3TotalBytesRead->Add(static_cast<double>(got));
    bufStart = objReaderPos;
    bufWritten = got;
  }
  // Copies at most what remains in the window. A caller asking for more gets a short count, and
  // the next Read fetches the following range.
  size_t take = std::min<size_t>(n, static_cast<size_t>(bufStart + bufWritten - objReaderPos));
  std::memcpy(p, buf.data() + (objReaderPos - bufStart), take);
  objReaderPos += static_cast<int64_t>(take);
  return take;
}

errors::Result<int64_t> BlobReader::Seek(int64_t offset, storage::Whence whence) {
  if (closed) return std::unexpected(errors::New("seek on closed reader"));
  int64_t pos = 0;
  switch (whence) {
    case storage::Whence::kStart:
      pos = offset;
      break;
    case storage::Whence::kCurrent:
      pos = objReaderPos + offset;
      break;
    case storage::Whence::kEnd:
      pos = objSize + offset;
      break;
    default:
      return std::unexpected(fmt::Errorf("invalid whence %d", static_cast<int>(whence)));
  }
  // objSize itself is allowed; it is the end of the stream, where Read answers 0.
  if (pos < 0 || pos > objSize) {
    return std::unexpected(fmt::Errorf("invalid offset %d, whence %d (objSize is %d)", offset,
                                       static_cast<int>(whence), objSize));
  }
  objReaderPos = pos;
  return pos;
}

errors::Error BlobReader::Close() {
  closed = true;
  buf.clear();
  buf.shrink_to_fit();
  bufWritten = 0;
  return {};
}

}  // namespace internal::backend::s3
