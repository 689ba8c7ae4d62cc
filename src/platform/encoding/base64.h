// Base64 in the two alphabets the service speaks: the standard one with "=" padding (RFC 4648
// section 4), and the URL-safe one without padding (section 5, as random tokens are written).
// Decoding refuses characters outside the alphabet, white space and wrong padding; like Go's
// decoders it ignores bits left over after the last whole byte.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace base64 {

std::string StdEncode(std::string_view data);
std::optional<std::string> StdDecode(std::string_view text);

std::string RawURLEncode(std::string_view data);
std::optional<std::string> RawURLDecode(std::string_view text);

}  // namespace base64
