/*
 * Checks that the three accepted HTTP date forms all parse to the same instant, that other zones,
 * trailing text and ISO forms are rejected, and that formatting truncates any fraction of a
 * second.
 */
#include "platform/http/http_time.h"

#include <gtest/gtest.h>

namespace http {
namespace {

TEST(HttpTimeTest, ThreeFormsParseToTheSameSecond) {
  const Time want = std::chrono::system_clock::from_time_t(1445412480);
  for (const char* text : {"Wed, 21 Oct 2015 07:28:00 GMT", "Wednesday, 21-Oct-15 07:28:00 GMT",
                           "Wed Oct 21 07:28:00 2015"}) {
    auto t = ParseTime(text);
    ASSERT_TRUE(t) << text;
    EXPECT_EQ(*t, want) << text;
  }
  // Each fails: empty, a zone other than GMT, trailing text and an ISO form.
  for (const char* bad : {"", "Wed, 21 Oct 2015 07:28:00 UTC", "Wed, 21 Oct 2015 07:28:00 GMT x",
                          "2015-10-21T07:28:00Z"}) {
    EXPECT_FALSE(ParseTime(bad)) << bad;
  }
}

TEST(HttpTimeTest, FormatDropsTheFraction) {
  Time t = std::chrono::system_clock::from_time_t(1445412480) + std::chrono::milliseconds(999);
  EXPECT_EQ(FormatTime(t), "Wed, 21 Oct 2015 07:28:00 GMT");
}

}  // namespace
}  // namespace http
