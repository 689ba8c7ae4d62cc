#include "platform/http/body_limit.h"

#include <algorithm>

#include "platform/http/status.h"

namespace http {

errors::Result<std::string> ReadAllLimited(Request& r, size_t limit) {
  if (r.ContentLength > 0 && static_cast<uint64_t>(r.ContentLength) > limit) {
    return std::unexpected(errors::Make<MaxBytesError>(limit));
  }
  std::string out;
  // One byte past the limit tells a body over it from one that ends there.
  size_t chunk = 64 * 1024;
  for (;;) {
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
