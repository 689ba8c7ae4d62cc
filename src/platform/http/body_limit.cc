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
  // sizes each read (one byte more, to see the end), so a small body costs a small buffer and
  // the read that finds its end asks for a single byte.
  constexpr size_t kChunk = 64 * 1024;
  auto next = [&](size_t have) -> size_t {
    if (r.ContentLength < 0) return kChunk;
    size_t declared = static_cast<size_t>(r.ContentLength);
    return have < declared ? std::min(declared + 1 - have, kChunk) : 1;
  };
  for (;;) {
    size_t old = out.size();
    size_t want = std::min(next(old), limit + 1 - old);
    errors::Error err;
    size_t got = 0;
    out.resize_and_overwrite(old + want, [&](char* p, size_t) {
      auto n = r.Body->Read(p + old, want);
      if (n)
        got = *n;
      else
        err = n.error();
      return old + got;
    });
    if (err) return std::unexpected(err);
    if (out.size() > limit) return std::unexpected(errors::Make<MaxBytesError>(limit));
    if (got == 0) return out;
  }
}

int BodyErrorStatus(const errors::Error& err) {
  return errors::As<MaxBytesError>(err) ? StatusRequestEntityTooLarge : StatusBadRequest;
}

}  // namespace http
