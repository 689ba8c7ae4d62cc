/*
 * Tests for the YAML helpers. ParseTimestamp accepts several date and time forms and maps them to
 * system-clock time points, refusing any the 64-bit nanosecond clock cannot hold. Decoder collects
 * every field mismatch with its line instead of stopping at the first. Load reports malformed text
 * as an error whose message starts with "yaml: ".
 */
#include "platform/yaml/yaml.h"

#include <gtest/gtest.h>

namespace yaml {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;
using Time = std::chrono::system_clock::time_point;

TEST(ParseTimestampTest, Forms) {
  const Time day(seconds(1008288000));  // 2001-12-14T00:00:00Z
  struct Case {
    const char* text;
    Time want;
  } cases[] = {
      {"2001-12-14", day},
      {"2001-12-14t21:59:43.10-05:00", day + hours(26) + seconds(59 * 60 + 43) + milliseconds(100)},
      {"2001-12-14T21:59:43Z", day + hours(21) + seconds(59 * 60 + 43)},
      {"2001-12-14 21:59:43.10 -5", day + hours(26) + seconds(59 * 60 + 43) + milliseconds(100)},
      {"2001-12-14 21:59:43.123456789123",
       day + hours(21) + seconds(59 * 60 + 43) + nanoseconds(123456789)},
      {"2001-1-2 1:02:03", Time(seconds(978397323))},
  };
  // Offsets are folded into UTC: 21:59:43 at -05:00 is 02:59:43 on the next day, hence day + 26
  // hours. The 12-digit fraction keeps only its first nine digits. Single-digit fields are
  // accepted: 2001-1-2 1:02:03 is one day plus 3723 seconds after 2001-01-01.
  for (const Case& c : cases) {
    auto got = ParseTimestamp(c.text);
    ASSERT_TRUE(got.has_value()) << c.text;
    EXPECT_EQ(*got, c.want) << c.text;
  }
  // Hour 25 is out of range, and a day-first form with dots is not an accepted layout.
  EXPECT_FALSE(ParseTimestamp("2001-12-14 25:00:00").has_value());
  EXPECT_FALSE(ParseTimestamp("14.12.2001").has_value());
}

// Nanoseconds in 64 bits reach from 1677-09-21 to 2262-04-11.
TEST(ParseTimestampTest, TimesOutsideTheClockAreRefusedButGoZeroTimeIsTheLeastTime) {
  // The zero time is the one out-of-range value that is accepted, in both its full and date-only
  // forms, and it maps to the clock's minimum.
  EXPECT_EQ(ParseTimestamp("0001-01-01T00:00:00Z"), Time::min());
  EXPECT_EQ(ParseTimestamp("0001-01-01"), Time::min());
  for (const char* text : {"1012-01-02T03:04:05Z", "0001-01-01T00:00:01Z", "1677-09-21",
                           "2262-04-12", "9999-12-31T23:59:59Z"}) {
    EXPECT_FALSE(ParseTimestamp(text).has_value()) << text;
  }
  // The first and last whole days inside the range parse exactly.
  EXPECT_EQ(ParseTimestamp("1677-09-22"), Time(seconds(-9223286400)));
  EXPECT_EQ(ParseTimestamp("2262-04-11"), Time(seconds(9223286400)));
}

TEST(DecoderTest, GathersEveryMismatchWithItsLine) {
  auto root = Load("a: [1]\nb: x\nc: 2001-02-30\nd: 7\n");
  ASSERT_TRUE(root.has_value());
  std::string a;
  int64_t b = 0, d = 0;
  Time c{};
  Decoder decoder;
  // Every field is visited even after a mismatch, so d still gets 7, and the error joins three
  // lines, each naming its source line.
  decoder.Fields(*root, "T", [&](const std::string& key, const YAML::Node& v) {
    if (key == "a") decoder.String(v, a);
    if (key == "b") decoder.Int(v, b);
    if (key == "c") decoder.Time(v, c);
    if (key == "d") decoder.Int(v, d);
  });
  EXPECT_EQ(d, 7);
  ASSERT_TRUE(decoder.Err());
  EXPECT_EQ(decoder.Err().Message(),
            "yaml: unmarshal errors:\n"
            "  line 1: cannot unmarshal !!seq into string\n"
            "  line 2: cannot unmarshal !!str `x` into int\n"
            "  line 3: cannot unmarshal !!str `2001-02-30` into time.Time");
}

TEST(LoadTest, MalformedYAMLIsAnError) {
  auto root = Load("a: [unclosed\n");
  ASSERT_FALSE(root.has_value());
  EXPECT_TRUE(root.error().Message().starts_with("yaml: ")) << root.error().Message();
}

}  // namespace
}  // namespace yaml
