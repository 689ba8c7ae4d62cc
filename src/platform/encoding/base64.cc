/*
 * Encodes and decodes base64 over an alphabet passed in by the caller. The four public functions
 * pair the standard alphabet with "=" padding and the URL alphabet without padding. Encoding packs
 * 3 bytes into 4 characters. Decoding feeds 6 bits per character into an accumulator and emits a
 * byte whenever 8 bits are ready.
 */
#include "platform/encoding/base64.h"

#include <array>
#include <cstdint>

namespace base64 {

namespace {

constexpr std::string_view kStd =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kURL =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string Encode(std::string_view data, std::string_view alphabet, bool pad) {
  std::string out;
  // Four characters for every three bytes, rounded up: 5 bytes reserve (5 + 2) / 3 * 4 = 8.
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  auto byte = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(data[k])); };
  for (; i + 3 <= data.size(); i += 3) {
    // Three bytes form 24 bits, and the shifts 18, 12, 6 and 0 cut them into four 6-bit alphabet
    // indices.
    uint32_t v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    for (int shift = 18; shift >= 0; shift -= 6) out += alphabet[(v >> shift) & 63];
  }
  size_t rest = data.size() - i;
  if (rest > 0) {
    // One trailing byte gives 2 characters and two give 3, so padding adds 3 - rest "=": "M"
    // becomes "TQ==".
    uint32_t v = byte(i) << 16 | (rest == 2 ? byte(i + 1) << 8 : 0);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    if (rest == 2) out += alphabet[(v >> 6) & 63];
    if (pad) out.append(3 - rest, '=');
  }
  return out;
}

std::optional<std::string> Decode(std::string_view text, std::string_view alphabet, bool pad) {
  std::array<int, 256> value;
  value.fill(-1);
  for (size_t k = 0; k < alphabet.size(); ++k) value[static_cast<unsigned char>(alphabet[k])] = k;
  size_t padding = 0;
  if (pad) {
    if (text.size() % 4 != 0) return std::nullopt;
    // Only the last two characters may be "="; a third "=" stays in the text and is rejected as a
    // non-alphabet character.
    while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') {
      ++padding;
    }
    text.remove_suffix(padding);
  }
  // One leftover character can never carry a whole byte.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int v = value[static_cast<unsigned char>(c)];
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    // Leftover bits (under 8) after the last character are dropped rather than checked.
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  // The padding must be exactly what brings the stripped text to a multiple of 4. For example, 2
  // remaining characters need 2 "=", 3 need 1, and 0 need none.
  if (pad && padding != (4 - text.size() % 4) % 4) return std::nullopt;
  return out;
}

}  // namespace

std::string StdEncode(std::string_view data) { return Encode(data, kStd, true); }
std::optional<std::string> StdDecode(std::string_view text) { return Decode(text, kStd, true); }
std::string RawURLEncode(std::string_view data) { return Encode(data, kURL, false); }
std::optional<std::string> RawURLDecode(std::string_view text) { return Decode(text, kURL, false); }

}  // namespace base64
