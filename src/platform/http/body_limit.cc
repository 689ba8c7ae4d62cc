#include "platform/http/body_limit.h"

#include <algorithm>

#include "platform/http/status.h"

namespace http {

errors::Result<std::string> ReadAllLimited(Request& r, size_t limit) {
  if (r.ContentLength > 0 && static_cast<uint64_t>(r.ContentLength) > limit) {
    return std::unexpected(errors::Make<MaxBytesError>(limit));
  }
  std::string out;
  // One byte past the limit tells a body over it from one that ends there. A declared length
  // sizes the first read (one byte more, to see the end), so a small body costs a small buffer.
  constexpr size_t kChunk = 64 * 1024;
  size_t chunk =
      r.ContentLength >= 0 ? std::min(static_cast<size_t>(r.ContentLength) + 1, kChunk) : kChunk;
  for (;; chunk = kChunk) {
    size_t old = out.size();
    size_t want = std::min(chunk, limit + 1 - old);
    out.resize(old + want);
    auto n = r.Body->Read(out.data() + old, want);
    if (!n) return std::unexpected(n.error());
    out.resize(old + *n);
    if (out.size() > limit) return std::unexpected(errors::Make<MaxBytesError>(limit));
    if (*n == 0) return out;
  }
}

int BodyErrorStatus(const errors::Error& err) {
  return errors::As<MaxBytesError>(err) ? StatusRequestEntityTooLarge : StatusBadRequest;
}

}  // namespace http
