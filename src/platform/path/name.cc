/*
 * Decides whether outside text can stand as one path element, and whether text holds ASCII control
 * bytes.
 */
#include "platform/path/name.h"

#include <algorithm>

namespace path {

bool IsName(std::string_view name) {
  // The explicit length 3 keeps the NUL byte in the set.
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

bool HasControl(std::string_view text) {
  return std::ranges::any_of(text, [](char c) {
    auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7f;
  });
}

}  // namespace path
