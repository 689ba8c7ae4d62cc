// Address prefixes of trusted peers.
#include "platform/http/ip_prefix.h"

#include <gtest/gtest.h>

namespace {

// Each prefix is parsed and then matched against a peer written as host:port, bracketed for IPv6.
TEST(IPPrefix, MatchesPeerAddressesWithOrWithoutPorts) {
  struct Case {
    const char* prefix;
    const char* remote;
    bool in;
  };
  const Case cases[] = {
      {"127.0.0.1", "127.0.0.1:5000", true},
      {"127.0.0.1", "127.0.0.2:5000", false},
      {"10.1.0.0/16", "10.1.255.3:80", true},
      {"10.1.0.0/16", "10.2.0.3:80", false},
      {"10.0.0.0/9", "10.127.0.1:1", true},
      {"10.0.0.0/9", "10.128.0.1:1", false},
      {"0.0.0.0/0", "192.0.2.1:1", true},
      {"::1", "[::1]:8080", true},
      {"fd00::/8", "[fd12::5]:1", true},
      {"fd00::/8", "[fe80::1]:1", false},
      {"192.0.2.1", "[::ffff:192.0.2.1]:1", true},
      {"10.0.0.0/8", "garbage", false},
      {"10.0.0.0/8", "", false},
  };
  for (const Case& c : cases) {
    auto p = http::IPPrefix::Parse(c.prefix);
    ASSERT_TRUE(p) << c.prefix;
    EXPECT_EQ(p->Contains(c.remote), c.in) << c.prefix << " " << c.remote;
  }
  // Lengths out of range for the family, short addresses and non-numeric lengths do not parse.
  for (const char* bad :
       {"", "10.0.0.0/33", "::/129", "10.0.0/8", "x", "10.0.0.0/-1", "1.2.3.4/a"}) {
    EXPECT_FALSE(http::IPPrefix::Parse(bad)) << bad;
  }
}

}  // namespace
