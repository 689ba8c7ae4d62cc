// IP address prefixes ("10.0.0.0/8", "::1", "192.0.2.7"): the peers a service trusts by address.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/errors/errors.h"

namespace http {

class IPPrefix {
 public:
  // An address alone is a prefix of its full length. IPv4-mapped IPv6 addresses count as IPv4.
  static errors::Result<IPPrefix> Parse(std::string_view text);
  // Whether the address of remote ("ip:port", "[ip6]:port" or a bare address) is in the prefix.
  bool Contains(std::string_view remote) const;

 private:
  IPPrefix() = default;
  std::array<uint8_t, 16> addr_{};  // IPv4 as IPv4-mapped IPv6
  int bits_ = 0;                    // of the 128
};

}  // namespace http
