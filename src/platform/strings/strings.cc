/*
 * Lower-cases UTF-8 text rune by rune: ASCII is mapped inline, and every other rune is mapped and
 * re-encoded through utf8proc.
 */
#include "platform/strings/strings.h"

#include <utf8proc.h>

#include "platform/utf8/utf8.h"

namespace strings {

std::string ToLower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    auto [rune, size] = utf8::DecodeRune(s, i);
    i += size;
    if (rune >= 0 && rune < 0x80) {
      out += static_cast<char>(rune >= 'A' && rune <= 'Z' ? rune + ('a' - 'A') : rune);
      continue;
    }
    utf8proc_uint8_t encoded[4];
    // A negative rune from DecodeRune is written as U+FFFD, and i has already moved past the bytes
    // it covered.
    utf8proc_ssize_t n = utf8proc_encode_char(rune < 0 ? 0xFFFD : utf8proc_tolower(rune), encoded);
    out.append(reinterpret_cast<const char*>(encoded), static_cast<size_t>(n));
  }
  return out;
}

}  // namespace strings
