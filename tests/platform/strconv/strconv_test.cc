/*
 * Tests the strconv number, bool and duration parsers and the float formatter through case tables
 * that pair each input with the value and the exact error message expected. Errors are checked
 * three ways: by message text, by kind through errors::Is against ErrSyntax and ErrRange, and by
 * type through errors::As<NumError>. For integers, a syntax error comes with zero and an overflow
 * comes with the clamped bound. A duration error always comes with 0ns.
 */
#include "platform/strconv/strconv.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace strconv {
namespace {

using std::chrono::nanoseconds;

// One base-0 case: the bit size to check against, the value expected even when an error is also
// expected, and the full error message.
struct IntCase {
  std::string text;
  int bits;
  int64_t want;
  std::string err;  // empty: no error
};

// Base 0 lets the prefix choose the radix: "0x" or "0X" is hex, "0o" or a bare leading 0 is octal,
// and "0b" is binary, so "08" fails on a non-octal digit. Underscores are accepted only after a
// prefix, one at a time, and never at the end: "0x_1_0" is 16, but "1_000", "0x1__0" and "0x1_"
// fail.
TEST(ParseIntTest, PrefixesSignsUnderscoresAndBounds) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  // With 32 bits the range check uses the int32 bounds, but the result is still an int64 clamped
  // to that bound. So "2147483648" gives 2147483647 with a range error.
  const IntCase cases[] = {
      {"10", 64, 10, ""},
      {"+5", 64, 5, ""},
      {"-0x10", 64, -16, ""},
      {"0X1F", 64, 31, ""},
      {"0o17", 64, 15, ""},
      {"017", 64, 15, ""},
      {"0b101", 64, 5, ""},
      {"0", 64, 0, ""},
      {"0x_1_0", 64, 16, ""},
      {"0_7", 64, 7, ""},
      {"1_000", 64, 0, "strconv.ParseInt: parsing \"1_000\": invalid syntax"},
      {"0x1__0", 64, 0, "strconv.ParseInt: parsing \"0x1__0\": invalid syntax"},
      {"0x1_", 64, 0, "strconv.ParseInt: parsing \"0x1_\": invalid syntax"},
      {"0x", 64, 0, "strconv.ParseInt: parsing \"0x\": invalid syntax"},
      {"08", 64, 0, "strconv.ParseInt: parsing \"08\": invalid syntax"},
      {"abc", 64, 0, "strconv.ParseInt: parsing \"abc\": invalid syntax"},
      {"", 64, 0, "strconv.ParseInt: parsing \"\": invalid syntax"},
      {"--1", 64, 0, "strconv.ParseInt: parsing \"--1\": invalid syntax"},
      {"9223372036854775807", 64, kMax, ""},
      {"-9223372036854775808", 64, kMin, ""},
      {"9223372036854775808", 64, kMax,
       "strconv.ParseInt: parsing \"9223372036854775808\": value out of range"},
      {"-9223372036854775809", 64, kMin,
       "strconv.ParseInt: parsing \"-9223372036854775809\": value out of range"},
      {"99999999999999999999999", 64, kMax,
       "strconv.ParseInt: parsing \"99999999999999999999999\": value out of range"},
      {"2147483647", 32, 2147483647, ""},
      {"2147483648", 32, 2147483647,
       "strconv.ParseInt: parsing \"2147483648\": value out of range"},
      {"-2147483649", 32, -2147483648LL,
       "strconv.ParseInt: parsing \"-2147483649\": value out of range"},
  };
  for (const IntCase& c : cases) {
    SCOPED_TRACE(c.text);
    auto [v, err] = ParseInt(c.text, 0, c.bits);
    EXPECT_EQ(v, c.want);
    // An absent error tests false, so a case that expects no error compares against the empty
    // message.
    EXPECT_EQ(err ? err.Message() : "", c.err);
  }
}

// With an explicit base no prefix is read, so "010" in base 10 is ten and "0x10" fails on the 'x'.
// A sign is still allowed, but leading whitespace and a lone sign are not.
TEST(ParseIntTest, GivenBaseTakesNoPrefixOrUnderscore) {
  struct Case {
    std::string text;
    int base, bits;
    int64_t want;
    std::string err;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"010", 10, 64, 10, ""},
           {"+7", 10, 64, 7, ""},
           {"-9223372036854775808", 10, 64, INT64_MIN, ""},
           {"2147483648", 10, 32, 2147483647,
            "strconv.ParseInt: parsing \"2147483648\": value out of range"},
           {"-2147483649", 10, 32, -2147483648,
            "strconv.ParseInt: parsing \"-2147483649\": value out of range"},
           {"0x10", 10, 64, 0, "strconv.ParseInt: parsing \"0x10\": invalid syntax"},
           {"1_000", 10, 64, 0, "strconv.ParseInt: parsing \"1_000\": invalid syntax"},
           {"ff", 16, 64, 255, ""},
           {"-", 10, 64, 0, "strconv.ParseInt: parsing \"-\": invalid syntax"},
           {" 1", 10, 64, 0, "strconv.ParseInt: parsing \" 1\": invalid syntax"},
       }) {
    auto [v, err] = ParseInt(c.text, c.base, c.bits);
    EXPECT_EQ(v, c.want) << c.text;
    EXPECT_EQ(err ? err.Message() : "", c.err) << c.text;
  }
  // In base 8, "17" is 1*8+7 = 15, and "8" is not an octal digit.
  EXPECT_EQ(ParseUint("17", 8, 64).value, 15u);
  EXPECT_TRUE(ParseUint("8", 8, 64).err);
}

// Atoi parses decimal only and names itself in its messages, not ParseInt.
TEST(AtoiTest, DecimalWithItsOwnName) {
  EXPECT_EQ(Atoi("-42").value, -42);
  EXPECT_EQ(Atoi("x").err.Message(), "strconv.Atoi: parsing \"x\": invalid syntax");
  EXPECT_EQ(Atoi("99999999999999999999").err.Message(),
            "strconv.Atoi: parsing \"99999999999999999999\": value out of range");
  // Even the empty input reports the ErrSyntax kind.
  EXPECT_TRUE(errors::Is(Atoi("").err, ErrSyntax));
}

TEST(ParseIntTest, ErrorsCarryTheirKind) {
  EXPECT_TRUE(errors::Is(ParseInt("x", 0, 64).err, ErrSyntax));
  EXPECT_TRUE(errors::Is(ParseInt("9223372036854775808", 0, 64).err, ErrRange));
  errors::Error err = ParseUint("-1", 0, 64).err;  // As points into the error it is given
  // As returns null when the error holds no NumError, so the assertion must pass before num is
  // dereferenced.
  const auto* num = errors::As<NumError>(err);
  ASSERT_NE(num, nullptr);
  // Func holds the bare function name; the message adds the "strconv." prefix to it. Num keeps the
  // input exactly as given.
  EXPECT_EQ(num->Func, "ParseUint");
  EXPECT_EQ(num->Num, "-1");
}

// ParseUint rejects both signs, including "+". On overflow it returns the uint64 maximum:
// 18446744073709551616 is one past it.
TEST(ParseUintTest, NoSignAndClampsAtTheTop) {
  EXPECT_EQ(ParseUint("0x10", 0, 64).value, 16u);
  auto [v, err] = ParseUint("18446744073709551616", 0, 64);
  EXPECT_EQ(v, std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(err.Message(),
            "strconv.ParseUint: parsing \"18446744073709551616\": value out of range");
  EXPECT_EQ(ParseUint("+1", 0, 64).err.Message(),
            "strconv.ParseUint: parsing \"+1\": invalid syntax");
}

// Only these whole-word casings and single letters or digits are accepted. A mixed casing such as
// "tRUE" is a syntax error.
TEST(ParseBoolTest, AcceptedSpellings) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) {
    auto [v, err] = ParseBool(t);
    EXPECT_TRUE(v && !err) << t;
  }
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) {
    auto [v, err] = ParseBool(f);
    EXPECT_TRUE(!v && !err) << f;
  }
  EXPECT_EQ(ParseBool("yes").err.Message(), "strconv.ParseBool: parsing \"yes\": invalid syntax");
  EXPECT_TRUE(ParseBool("tRUE").err);
}

// A hex float needs a 'p' exponent: "0x1" fails, "0x1p-2" is 1*2^-2 = 0.25, and "0x1.8P1" is 1.5*2
// = 3. Underscores are allowed only after the hex prefix, so "0x1_0p0" is 16 while "1_0.5" fails.
// Infinity takes a sign and either spelling, but not a partial one such as "infin". A NaN takes no
// sign.
TEST(ParseFloatTest, DecimalHexSpecialsAndErrors) {
  struct Case {
    std::string text;
    double want;
    bool ok;
  };
  const double inf = std::numeric_limits<double>::infinity();
  const Case cases[] = {
      {"1.5", 1.5, true},  {"-2", -2, true},     {".5", 0.5, true},         {"5.", 5, true},
      {"1e3", 1000, true}, {"1E-2", 0.01, true}, {"0x1p-2", 0.25, true},    {"0x1.8P1", 3, true},
      {"inf", inf, true},  {"+Inf", inf, true},  {"-Infinity", -inf, true}, {"0x1", 0, false},
      {"1e", 0, false},    {"infin", 0, false},  {"+nan", 0, false},        {"1.2.3", 0, false},
      {"1_0.5", 0, false}, {"", 0, false},       {"abc", 0, false},         {"0x1_0p0", 16, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto [v, err] = ParseFloat(c.text);
    // A failing case must also return exactly 0.
    EXPECT_EQ(!err, c.ok);
    EXPECT_EQ(v, c.want);
  }
  // NaN never compares equal, even to itself, so isnan checks it.
  EXPECT_TRUE(std::isnan(ParseFloat("NaN").value));
  // An overflowing exponent returns infinity together with a range error, not zero.
  auto [big, err] = ParseFloat("1e400");
  EXPECT_EQ(big, inf);
  EXPECT_EQ(err.Message(), "strconv.ParseFloat: parsing \"1e400\": value out of range");
  EXPECT_EQ(ParseFloat("x").err.Message(), "strconv.ParseFloat: parsing \"x\": invalid syntax");
}

// FormatFloat writes the shortest digits that read back to the same double, so 0.1 + 0.2 shows all
// seventeen digits. It switches to exponent form when the decimal exponent falls outside the range
// shown: 1234567 has exponent 6 and becomes "1.234567e+06", and 0.000015 has exponent -5 and
// becomes "1.5e-05". The exponent has at least two digits, negative zero keeps its sign, and
// infinities carry an explicit sign.
TEST(FormatFloatTest, ShortestTextWithExponentOutsideMinus4To5) {
  const std::pair<double, std::string> cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {0.5, "0.5"},
      {0.1 + 0.2, "0.30000000000000004"},
      {123456, "123456"},
      {1e6, "1e+06"},
      {1234567, "1.234567e+06"},
      {0.0001, "0.0001"},
      {0.000015, "1.5e-05"},
      {1e21, "1e+21"},
      {1e-300, "1e-300"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::nan(""), "NaN"},
  };
  for (const auto& [f, want] : cases) EXPECT_EQ(FormatFloat(f), want);
}

// A duration is an optional sign followed by number-and-unit pairs, each number possibly
// fractional. A bare "0" needs no unit. Microseconds are spelled "us" or with either micro sign.
// The positive text equal to nanoseconds::max() parses, and the same digits one nanosecond larger
// parse only when negative, to nanoseconds::min().
TEST(ParseDurationTest, UnitsFractionsSignsAndErrors) {
  using namespace std::chrono_literals;
  const std::pair<std::string, nanoseconds> ok[] = {
      {"0", 0ns},
      {"-0", 0ns},
      {"1h30m", 90min},
      {"1.5s", 1500ms},
      {"-2m", -2min},
      {"+1s", 1s},
      {"300ms", 300ms},
      {"1us", 1us},
      {"1\u00b5s", 1us},
      {"1\u03bcs", 1us},
      {"10ns", 10ns},
      {".5h", 30min},
      {"1h2m3s4ms", 1h + 2min + 3s + 4ms},
      {"2562047h47m16.854775807s", nanoseconds::max()},
      {"-2562047h47m16.854775808s", nanoseconds::min()},
  };
  for (const auto& [text, want] : ok) {
    auto [v, err] = ParseDuration(text);
    EXPECT_FALSE(err) << text << ": " << err.Message();
    EXPECT_EQ(v, want) << text;
  }
  // Non-ASCII bytes in a unit are written as escaped hex in the message. Overflow is reported as
  // an invalid duration, not clamped.
  const std::pair<std::string, std::string> bad[] = {
      {"", "time: invalid duration \"\""},
      {"-", "time: invalid duration \"-\""},
      {"1", "time: missing unit in duration \"1\""},
      {"1x", "time: unknown unit \"x\" in duration \"1x\""},
      {"1\u00e9", "time: unknown unit \"\\xc3\\xa9\" in duration \"1\\xc3\\xa9\""},
      {".s", "time: invalid duration \".s\""},
      {"s", "time: invalid duration \"s\""},
      {"2562047h47m16.854775808s", "time: invalid duration \"2562047h47m16.854775808s\""},
      {"9999999999999999999h", "time: invalid duration \"9999999999999999999h\""},
  };
  for (const auto& [text, want] : bad) {
    auto [v, err] = ParseDuration(text);
    EXPECT_EQ(v, 0ns) << text;
    EXPECT_EQ(err.Message(), want);
  }
}

}  // namespace
}  // namespace strconv
