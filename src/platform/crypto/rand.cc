/*
 * Fills buffers from OpenSSL's RAND_bytes and builds version-4 UUID text from 16 of those bytes.
 */
#include "platform/crypto/rand.h"

#include <openssl/rand.h>

#include <limits>

namespace crypto {

errors::Result<std::string> RandomBytes(size_t n) {
  // RAND_bytes takes an int count, so larger requests are refused before the cast.
  if (n > static_cast<size_t>(std::numeric_limits<int>::max())) {
    return std::unexpected(errors::New("crypto: too many random bytes asked for"));
  }
  std::string out(n, '\0');
  // For n of zero the call is skipped and an empty string comes back.
  if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    return std::unexpected(errors::New("crypto: the random source failed"));
  }
  return out;
}

errors::Result<std::string> NewUUIDv4() {
  auto bytes = RandomBytes(16);
  if (!bytes) return std::unexpected(bytes.error());
  std::string& b = *bytes;
  // Byte 6 keeps its low nibble under a high nibble of 4, and byte 8 gets its top two bits set to
  // 10. For example, 0xff at byte 8 becomes 0xbf.
  b[6] = static_cast<char>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<char>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < b.size(); ++i) {
    // Dashes before bytes 4, 6, 8 and 10 give groups of 8-4-4-4-12 digits: 32 hex digits plus 4
    // dashes make 36 characters.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    auto c = static_cast<unsigned char>(b[i]);
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

}  // namespace crypto
