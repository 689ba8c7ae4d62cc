// Small text helpers shared across packages.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace strings {

// The items with sep between them.
inline std::string Join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += sep;
    out += items[i];
  }
  return out;
}

// s with every letter in lower case by Unicode's simple case mapping ("GRÜNE Ω" is
// "grüne ω"); a byte that is not valid UTF-8 becomes U+FFFD.
std::string ToLower(std::string_view s);

// s without leading and trailing ASCII white space.
inline std::string TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  size_t first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return "";
  return std::string(s.substr(first, s.find_last_not_of(kSpace) - first + 1));
}

}  // namespace strings
