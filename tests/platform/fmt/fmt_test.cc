/*
 * Checks Go-style printf formatting: verbs, widths, flags and precision, missing arguments,
 * errors, containers and durations.
 */
#include "platform/fmt/fmt.h"

#include <gtest/gtest.h>

#include <chrono>

namespace {

using namespace std::chrono_literals;

TEST(Fmt, Verbs) {
  struct Case {
    std::string got, want;
  };
  std::vector<std::string> names = {"a", "b"};
  // Width pads but never cuts, as %3s keeps abcdef; with the 0 flag the sign comes first, so -42
  // in width 5 is -0042.
  const Case cases[] = {
      {fmt::Sprintf("%s=%d", "n", 42), "n=42"},
      {fmt::Sprintf("%v %v %v", true, -7, 2.5), "true -7 2.5"},
      {fmt::Sprintf("%t", false), "false"},
      {fmt::Sprintf("%q", "a\"b\n\x01\xff é"), "\"a\\\"b\\n\\x01\\xff é\""},
      {fmt::Sprintf("%x %X %#x", 255, 255, 255), "ff FF 0xff"},
      {fmt::Sprintf("%x", std::string("\x01\xab")), "01ab"},
      {fmt::Sprintf("%5d|%-5d|%05d", 42, 42, -42), "   42|42   |-0042"},
      {fmt::Sprintf("%-10s|%3s", "ab", "abcdef"), "ab        |abcdef"},
      {fmt::Sprintf("%.2f %.3s", 3.14159, "abcdef"), "3.14 abc"},
      {fmt::Sprintf("%v", names), "[a b]"},
      {fmt::Sprintf("%q", names), "[\"a\" \"b\"]"},
      {fmt::Sprintf("100%%"), "100%"},
      {fmt::Sprintf("%d %s"), "%!d(MISSING) %!s(MISSING)"},
      {fmt::Sprintf("%v", errors::Error()), "<nil>"},
      {fmt::Sprintf("%+v", errors::New("boom")), "boom"},
      {fmt::Sprintf("%c", 'x'), "x"},
      {fmt::Sprintf("%d", 5s), "5000000000"},
      {fmt::Sprintf("%v", std::uint64_t{18446744073709551615ULL}), "18446744073709551615"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// From a second upward a duration is hours, minutes and seconds with a decimal fraction, so
// 2h45m500ms is 2h45m0.5s; below a second one unit of ms, µs or ns is used, so 1500us is 1.5ms.
TEST(Fmt, DurationsPrintLikeGo) {
  struct Case {
    std::chrono::nanoseconds d;
    const char* want;
  };
  const Case cases[] = {
      {0s, "0s"},
      {4h, "4h0m0s"},
      {1500ms, "1.5s"},
      {5min, "5m0s"},
      {30s, "30s"},
      {250ms, "250ms"},
      {1500us, "1.5ms"},
      {2us, "2µs"},
      {7ns, "7ns"},
      {-90s, "-1m30s"},
      {2h + 45min + 500ms, "2h45m0.5s"},
  };
  for (const auto& c : cases) EXPECT_EQ(fmt::Sprintf("%v", c.d), c.want) << c.want;
}

}  // namespace
