/*
 * Turns the newest entry of OpenSSL's per-thread error queue into an error value, then empties the
 * queue so stale entries cannot leak into later reports.
 */
#include "platform/crypto/openssl_error.h"

#include <openssl/err.h>

#include <string>

namespace crypto {

errors::Error OpenSSLError(std::string_view prefix) {
  unsigned long code = ERR_peek_last_error();
  std::string text(prefix);
  if (code != 0) {
    const char* reason = ERR_reason_error_string(code);
    text += ": ";
    text += reason != nullptr ? reason : "unknown error";
  }
  ERR_clear_error();
  return errors::New(text);
}

}  // namespace crypto
