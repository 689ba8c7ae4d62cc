// SHA-256 digests over OpenSSL.
#pragma once

#include <string>
#include <string_view>

namespace crypto {

// The SHA-256 digest of data in lower-case hexadecimal (64 characters).
std::string Sha256Hex(std::string_view data);

}  // namespace crypto
