// The error OpenSSL left in the calling thread's queue, as an error value.
#pragma once

#include <string_view>

#include "platform/errors/errors.h"

namespace crypto {

// prefix, then ": " and the reason of OpenSSL's latest queued error when there is one; the
// queue is emptied.
errors::Error OpenSSLError(std::string_view prefix);

}  // namespace crypto
