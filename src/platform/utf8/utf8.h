// UTF-8 decoding with the acceptance rules of Go's unicode/utf8: no overlong forms, no
// surrogates, nothing above U+10FFFF.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>

namespace utf8 {

// The rune that starts at s[i] and its length in bytes; (-1, 1) when the bytes there are not a
// valid sequence. REQUIRES: i < s.size().
inline std::pair<int32_t, size_t> DecodeRune(std::string_view s, size_t i) {
  auto at = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  unsigned char b0 = at(0);
  if (b0 < 0x80) return {b0, 1};
  size_t n;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {-1, 1};
  }
  if (s.size() - i < n || at(1) < lo || at(1) > hi) return {-1, 1};
  int32_t r = b0 & (0x7F >> n);
  for (size_t k = 1; k < n; ++k) {
    if (k > 1 && (at(k) < 0x80 || at(k) > 0xBF)) return {-1, 1};
    r = (r << 6) | (at(k) & 0x3F);
  }
  return {r, n};
}

// The number of runes in s, each invalid byte counting as one.
inline size_t RuneCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) i += DecodeRune(s, i).second;
  return n;
}

}  // namespace utf8
