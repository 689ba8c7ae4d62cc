#include "platform/strings/strings.h"

#include <gtest/gtest.h>

namespace {

TEST(Strings, ToLowerMapsEveryScript) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"Dev-Ops_1", "dev-ops_1"},
      {"GRÜNE Ω", "grüne ω"},
      {"ΣΊΣΥΦΟΣ", "σίσυφοσ"},  // simple mapping: no final sigma
      {"ДЕВ", "дев"},
      {"İ", "i"},
      {"a\xff"
       "b",
       "a\xef\xbf\xbd"
       "b"},  // an invalid byte becomes U+FFFD
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(strings::ToLower(c.in), c.want) << c.in;
}

}  // namespace
