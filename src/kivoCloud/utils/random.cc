/*
 * Draws n bytes from crypto::RandomBytes and passes its error through; on success they are
 * returned as unpadded URL-safe base64.
 */
#include "kivoCloud/utils/random.h"

#include "platform/crypto/rand.h"
#include "platform/encoding/base64.h"

namespace kivoCloud::utils {

errors::Result<std::string> MakeRandomStringWithLength(size_t n) {
  auto bytes = crypto::RandomBytes(n);
  if (!bytes) return std::unexpected(bytes.error());
  return base64::RawURLEncode(*bytes);
}

}  // namespace kivoCloud::utils
