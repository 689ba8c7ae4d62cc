/*
 * Checks that Sha256Member picks the sha-256 member out of a digest dictionary and base64-decodes
 * it, and that Sha256Field builds a field it can read back.
 */
#include "registry/http_common/content_digest.h"

#include <gtest/gtest.h>

namespace http_common {
namespace {

TEST(Sha256Member, FindsTheSha256MemberOfTheDictionary) {
  struct Case {
    std::string field;
    std::optional<std::string> want;
  };
  const std::string b64 = "YWJj";  // "abc"
  // No sha-256 member gives nullopt. A member that is present but not a valid colon-wrapped base64
  // byte sequence gives an empty string. Parameters and surrounding spaces are tolerated.
  for (const Case& c : std::vector<Case>{
           {"sha-256=:" + b64 + ":", "abc"},
           {"sha-512=:AAAA:, sha-256=:" + b64 + ":", "abc"},
           {"sha-256=:" + b64 + ":;p=1", "abc"},
           {"  sha-256 = :" + b64 + ":  ", "abc"},
           {"", std::nullopt},
           {"sha-512=:AAAA:", std::nullopt},
           {"sha-256=" + b64, ""},  // not a byte sequence: matches nothing
           {"sha-256=:not base64!:", ""},
       }) {
    EXPECT_EQ(Sha256Member(c.field), c.want) << c.field;
  }
}

TEST(Sha256Field, RoundTrips) { EXPECT_EQ(Sha256Member(Sha256Field("abc")), "abc"); }

}  // namespace
}  // namespace http_common
