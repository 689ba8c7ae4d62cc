/*
 * Checks the padded standard and unpadded URL-safe base64 codecs both ways, and that each decoder
 * refuses malformed text or text of the other form.
 */
#include "platform/encoding/base64.h"

#include <gtest/gtest.h>

namespace {

// One byte "f", 0x66, is 011001 10: sextets 25 and 32 give "Zg", padded to four characters only in
// the standard form.
TEST(Base64, RoundTripsEveryTailLength) {
  struct Case {
    std::string data, std, url;
  };
  // "+" and "/" of the standard alphabet are "-" and "_" in the URL-safe one.
  const Case cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"\xfb\xff\xbf", "+/+/", "-_-_"},
      {std::string("\0\0", 2), "AAA=", "AAA"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64::StdEncode(c.data), c.std);
    EXPECT_EQ(base64::RawURLEncode(c.data), c.url);
    EXPECT_EQ(base64::StdDecode(c.std), c.data) << c.std;
    EXPECT_EQ(base64::RawURLDecode(c.url), c.data) << c.url;
  }
}

TEST(Base64, RefusesMalformedText) {
  // Left-over bits are ignored, as Go's decoders do.
  EXPECT_EQ(base64::StdDecode("Zh=="), "f");
  for (std::string_view bad : {"Zg", "Zg=", "Z===", "Zm9v\n", "Zm 9v", "-_-_", "=Zg="}) {
    EXPECT_FALSE(base64::StdDecode(bad)) << bad;
  }
  for (std::string_view bad : {"Zg==", "Z", "+/+/"}) {
    EXPECT_FALSE(base64::RawURLDecode(bad)) << bad;
  }
}

}  // namespace
