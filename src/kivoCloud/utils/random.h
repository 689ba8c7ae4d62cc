// Random texts for secrets and challenges.
#pragma once

#include <cstddef>
#include <string>

#include "platform/errors/errors.h"

namespace kivoCloud::utils {

// n random bytes from the cryptographic source as URL-safe base64 without "=" padding
// (40 bytes give 54 characters).
errors::Result<std::string> MakeRandomStringWithLength(size_t n);

}  // namespace kivoCloud::utils
