// Small text and system-error helpers shared by the files of this package.
#pragma once

#include <strings.h>

#include <array>
#include <string>
#include <string_view>

#include "platform/errors/errors.h"

namespace http::detail {

// Which bytes may appear in a token (a header name, a media type or parameter name).
inline constexpr auto kTokenChars = [] {
  std::array<bool, 256> table{};
  constexpr std::string_view kSeparators = "()<>@,;:\\\"/[]?={}";
  for (int i = 0x21; i < 0x7f; ++i)
    table[i] = kSeparators.find(static_cast<char>(i)) == kSeparators.npos;
  return table;
}();

// Whether c may appear in a token.
constexpr bool IsTokenChar(char c) { return kTokenChars[static_cast<unsigned char>(c)]; }

// ASCII case-insensitive equality.
inline bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// s without leading and trailing spaces and tabs.
inline std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// "<op> <what>: <text of errno>".
errors::Error ErrnoError(std::string_view op, std::string_view what);

}  // namespace http::detail
