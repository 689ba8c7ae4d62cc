/*
 * Parses an address prefix into 16 bytes and a bit count, with IPv4 stored as IPv4-mapped IPv6 and
 * 96 added to its length. Contains then treats every peer the same way: it cuts the host from the
 * port, parses it to 16 bytes and compares its leading bits_ bits with the prefix.
 */
#include "platform/http/ip_prefix.h"

#include <arpa/inet.h>

#include <cstring>

#include "platform/fmt/fmt.h"
#include "platform/strconv/strconv.h"

namespace http {
namespace {

constexpr uint8_t kV4Mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

// The address as 16 bytes, IPv4 mapped into IPv6; sets is_v4.
std::optional<std::array<uint8_t, 16>> ParseAddr(std::string_view text, bool& is_v4) {
  std::string s(text);
  std::array<uint8_t, 16> out{};
  in_addr v4;
  if (inet_pton(AF_INET, s.c_str(), &v4) == 1) {
    std::memcpy(out.data(), kV4Mapped, 12);
    std::memcpy(out.data() + 12, &v4, 4);
    is_v4 = true;
    return out;
  }
  if (inet_pton(AF_INET6, s.c_str(), out.data()) == 1) {
    is_v4 = std::memcmp(out.data(), kV4Mapped, 12) == 0;
    return out;
  }
  return std::nullopt;
}

// The host part of "host:port", "[host]:port" or a bare address.
std::string_view Host(std::string_view remote) {
  if (remote.starts_with('[')) {
    size_t end = remote.find(']');
    return end == std::string_view::npos ? remote : remote.substr(1, end - 1);
  }
  size_t colon = remote.find(':');
  if (colon != std::string_view::npos && remote.find(':', colon + 1) == std::string_view::npos) {
    return remote.substr(0, colon);  // one colon: IPv4 with a port
  }
  return remote;
}

}  // namespace

errors::Result<IPPrefix> IPPrefix::Parse(std::string_view text) {
  std::string_view addr = text;
  std::optional<int64_t> length;
  if (size_t slash = text.find('/'); slash != std::string_view::npos) {
    addr = text.substr(0, slash);
    auto n = strconv::ParseUint(text.substr(slash + 1), 10, 8);
    if (n.err) return std::unexpected(fmt::Errorf("invalid address prefix %q", text));
    length = static_cast<int64_t>(n.value);
  }
  bool is_v4 = false;
  auto parsed = ParseAddr(addr, is_v4);
  int max = is_v4 ? 32 : 128;
  if (!parsed || (length && (*length < 0 || *length > max))) {
    return std::unexpected(fmt::Errorf("invalid address prefix %q", text));
  }
  IPPrefix p;
  p.addr_ = *parsed;
  p.bits_ = static_cast<int>(length.value_or(max)) + (is_v4 ? 96 : 0);
  return p;
}

bool IPPrefix::Contains(std::string_view remote) const {
  bool is_v4 = false;
  auto addr = ParseAddr(Host(remote), is_v4);
  if (!addr) return false;
  int full = bits_ / 8, rest = bits_ % 8;
  if (std::memcmp(addr->data(), addr_.data(), full) != 0) return false;
  if (rest == 0) return true;
  uint8_t mask = static_cast<uint8_t>(0xff << (8 - rest));
  return ((*addr)[full] & mask) == (addr_[full] & mask);
}

}  // namespace http
