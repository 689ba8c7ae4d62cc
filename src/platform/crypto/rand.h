// Random bytes, identifiers and tokens from the system's cryptographic source (OpenSSL's
// generator). Thread-safe.
#pragma once

#include <cstddef>
#include <string>

#include "platform/errors/errors.h"

namespace crypto {

// n bytes from the cryptographic source.
errors::Result<std::string> RandomBytes(size_t n);

// A version-4 UUID in its 36-character text form ("xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx").
errors::Result<std::string> NewUUIDv4();

}  // namespace crypto
