/*
 * Checks RFC3339Nano, String and Parse under a local zone that ZoneTest sets for each test and
 * restores afterwards. It also checks the saturating helpers Add, FromUnixSeconds and Seconds.
 * Formatting writes local wall time with its offset and trims trailing fraction zeros. Parse must
 * read back everything RFC3339Nano writes, even the clock's bounds.
 */
#include "platform/timefmt/timefmt.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/timefmt/saturate.h"
#include "platform/timefmt/zone_fixture.h"

namespace timefmt {
namespace {

using namespace std::chrono_literals;

class TimeFormatTest : public testing::ZoneTest {
 protected:
  // 2024-03-05T07:08:09Z
  const Time base_{std::chrono::seconds(1709622489)};
};

TEST_F(TimeFormatTest, RFC3339NanoTrimsTheFractionAndWritesTheOffset) {
  SetZone("UTC");
  EXPECT_EQ(RFC3339Nano(base_), "2024-03-05T07:08:09Z");
  EXPECT_EQ(RFC3339Nano(base_ + 1200us), "2024-03-05T07:08:09.0012Z");
  EXPECT_EQ(RFC3339Nano(Time{} - 1ns), "1969-12-31T23:59:59.999999999Z");
  // In a POSIX TZ string a positive offset lies west of UTC, so 07:08:09 becomes 02:08:09 at
  // -05:00.
  SetZone("XYZ+05");
  EXPECT_EQ(RFC3339Nano(base_ + 10ms), "2024-03-05T02:08:09.01-05:00");
  EXPECT_EQ(RFC3339Nano(Time::min()), "0001-01-01T00:00:00Z");
}

TEST_F(TimeFormatTest, StringHasOffsetAndZoneName) {
  SetZone("UTC");
  EXPECT_EQ(String(base_), "2024-03-05 07:08:09 +0000 UTC");
  // "-02:30" is east of UTC, so 07:08:09 becomes 09:38:09. String writes the offset without a
  // colon and trims 500ms to ".5".
  SetZone("XYZ-02:30");
  EXPECT_EQ(String(base_ + 500ms), "2024-03-05 09:38:09.5 +0230 XYZ");
}

TEST_F(TimeFormatTest, ParseReadsWhatRFC3339NanoWrites) {
  using namespace std::chrono;
  SetZone("XYZ-02:30");
  const Time times[] = {
      sys_days(year(2024) / 3 / 5) + hours(6) + minutes(8) + seconds(9) + nanoseconds(500),
      sys_days(year(2024) / 7 / 1), Time::min(),
      Time::max(),  // written in a zone east of UTC, its local date lies past the clock's end
  };
  for (auto t : times) {
    auto back = Parse(RFC3339Nano(t));
    ASSERT_TRUE(back) << RFC3339Nano(t);
    EXPECT_EQ(*back, t) << RFC3339Nano(t);
  }
  EXPECT_EQ(Parse("nope").error().Message(), R"(cannot parse "nope" as a timestamp)");
  EXPECT_FALSE(Parse("2024-13-01T00:00:00Z"));
  EXPECT_FALSE(Parse("2024-01-01T00:00:00Zjunk"));
  // Parse rejects a timestamp past the clock's end instead of clamping it.
  EXPECT_FALSE(Parse("2262-04-11T23:47:16.854775808Z"));
}

// Results past the clock's range stop at Time::min() or Time::max() instead of wrapping, and
// Seconds stops at the nanoseconds bounds in the same way.
TEST(SaturatingTime, LifetimesBeyondTheClocksEndStopThere) {
  using std::chrono::nanoseconds;
  const Time now = std::chrono::system_clock::now();
  struct Case {
    Time got, want;
  };
  const Case cases[] = {
      {Add(now, 1h), now + 1h},
      {Add(now, -1h), now - 1h},
      {Add(now, std::chrono::hours(2'500'000)), Time::max()},
      {Add(now, nanoseconds::max()), Time::max()},
      {Add(Time::min() + 1h, -2h), Time::min()},
      {Add(Time::max(), 1ns), Time::max()},
      {FromUnixSeconds(1709622489), Time(std::chrono::seconds(1709622489))},
      {FromUnixSeconds(10'413'792'000), Time::max()},   // 2300-01-01
      {FromUnixSeconds(253'402'300'799), Time::max()},  // 9999-12-31T23:59:59Z
      {FromUnixSeconds(-253'402'300'799), Time::min()},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << RFC3339Nano(c.got);
  EXPECT_EQ(Seconds(10'000'000'000), nanoseconds::max());
  EXPECT_EQ(Seconds(-10'000'000'000), nanoseconds::min());
  EXPECT_EQ(Seconds(60), 60s);
}

}  // namespace
}  // namespace timefmt
