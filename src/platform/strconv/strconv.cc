/*
 * Parses and formats numbers and durations by hand, each parser returning a Parsed value together
 * with its error. ParseUint, ParseInt and Atoi all run through ParseUnsigned, which takes the base
 * from a prefix when base is 0, accumulates digits with overflow checks and clamps to the bit
 * size. ParseSigned strips the sign and applies the signed bounds. ParseFloat screens text with
 * its own syntax check and UnderscoreOK before handing it to strtod, and FormatFloat chooses
 * between shortest scientific and shortest fixed output. ParseDuration sums number-and-unit
 * segments as unsigned nanoseconds bounded by 2^63.
 */
#include "platform/strconv/strconv.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "platform/fmt/fmt.h"

namespace strconv {

// These are the shared cause values placed inside every NumError. ParseSigned compares a
// NumError's cause against ErrRange to tell overflow apart from bad syntax.
const errors::Error ErrSyntax = errors::New("invalid syntax");
const errors::Error ErrRange = errors::New("value out of range");

std::string NumError::Message() const {
  return "strconv." + Func + ": parsing " + fmt::Quote(Num) + ": " + Err.Message();
}

namespace {

// Setting bit 0x20 turns ASCII capitals into lower case and leaves digits and lower-case letters
// as they are. Callers only compare the result with digits and lower-case letters.
char Lower(char c) { return static_cast<char>(c | 0x20); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

errors::Error SyntaxError(std::string_view func, std::string_view num) {
  return errors::Make<NumError>(std::string(func), std::string(num), ErrSyntax);
}
errors::Error RangeError(std::string_view func, std::string_view num) {
  return errors::Make<NumError>(std::string(func), std::string(num), ErrRange);
}

// Whether the "_" in s stand only between digits, or between a base prefix and a digit, and a
// base prefix (including a bare leading "0") is present.
bool UnderscoreOK(std::string_view s) {
  // A sign is skipped, so "-0x_1" is judged like "0x_1". Without a leading 0, any underscore
  // fails, as in "1_000".
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  if (s.size() < 2 || s[0] != '0') return false;
  char saw = '^';  // ^ start, 0 digit or prefix, _ underscore, ! anything else
  size_t i = 0;
  bool hex = false;
  // After a b, o or x prefix the state starts as a digit, so an underscore may follow the prefix
  // directly, as in "0x_ff". With x, the letters a to f also count as digits.
  if (Lower(s[1]) == 'b' || Lower(s[1]) == 'o' || Lower(s[1]) == 'x') {
    i = 2;
    saw = '0';
    hex = Lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (IsDigit(c) || (hex && Lower(c) >= 'a' && Lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    // Any other byte right after an underscore fails, for example a dot or an exponent letter. An
    // underscore that follows such a byte also fails, because saw is then '!'.
    if (saw == '_') return false;
    saw = '!';
  }
  // A trailing underscore fails: "0_7_" ends in state '_'.
  return saw != '_';
}

Parsed<uint64_t> ParseUnsigned(std::string_view s, int base, int bit_size, std::string_view func,
                               std::string_view num) {
  if (s.empty()) return {0, SyntaxError(func, num)};
  std::string_view digits = s;
  const bool base0 = base == 0;
  // Only base 0 allows prefixes and underscores. A prefix needs a character after it, so "0x"
  // falls to the octal branch and its x is rejected as a digit.
  if (base0) {
    base = 10;
    if (s[0] == '0') {
      if (s.size() >= 3 && Lower(s[1]) == 'b') {
        base = 2;
        digits.remove_prefix(2);
      } else if (s.size() >= 3 && Lower(s[1]) == 'o') {
        base = 8;
        digits.remove_prefix(2);
      } else if (s.size() >= 3 && Lower(s[1]) == 'x') {
        base = 16;
        digits.remove_prefix(2);
      } else {
        // A bare leading 0 means octal, so "017" is 15. "0" alone leaves no digits and yields 0.
        base = 8;
        digits.remove_prefix(1);
      }
    }
  }
  const auto ubase = static_cast<uint64_t>(base);
  // This is the largest value of bit_size bits, for example 255 for 8. The shift is skipped at 64,
  // where shifting by the full width is undefined.
  const uint64_t max_val =
      bit_size >= 64 ? std::numeric_limits<uint64_t>::max() : (uint64_t{1} << bit_size) - 1;
  // Any n at or above this would overflow 64 bits when multiplied by the base. For base 10 it is
  // 1844674407370955162.
  const uint64_t cutoff = std::numeric_limits<uint64_t>::max() / ubase + 1;
  bool underscores = false;
  uint64_t n = 0;
  for (char c : digits) {
    uint64_t d;
    // Underscores are skipped here, and their placement is checked once at the end against the
    // whole text s, prefix included.
    if (c == '_' && base0) {
      underscores = true;
      continue;
    } else if (IsDigit(c)) {
      d = static_cast<uint64_t>(c - '0');
    } else if (Lower(c) >= 'a' && Lower(c) <= 'z') {
      d = static_cast<uint64_t>(Lower(c) - 'a' + 10);
    } else {
      return {0, SyntaxError(func, num)};
    }
    if (d >= ubase) return {0, SyntaxError(func, num)};
    // Overflow returns the bit-size maximum with ErrRange. For example, "256" with bit_size 8
    // reaches 250 + 6 and gives 255.
    if (n >= cutoff) return {max_val, RangeError(func, num)};
    n *= ubase;
    uint64_t n1 = n + d;
    // The n1 < n test catches a wrap from adding the digit after the multiply.
    if (n1 < n || n1 > max_val) return {max_val, RangeError(func, num)};
    n = n1;
  }
  if (underscores && !UnderscoreOK(s)) return {0, SyntaxError(func, num)};
  return {n, {}};
}

}  // namespace

Parsed<bool> ParseBool(std::string_view s) {
  // Only these exact spellings are accepted. Anything else, such as "yes" or " true", is bad
  // syntax with value false.
  static constexpr std::array<std::string_view, 6> kTrue = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::array<std::string_view, 6> kFalse = {"0",     "f",     "F",
                                                             "FALSE", "false", "False"};
  for (std::string_view t : kTrue) {
    if (s == t) return {true, {}};
  }
  for (std::string_view f : kFalse) {
    if (s == f) return {false, {}};
  }
  return {false, SyntaxError("ParseBool", s)};
}

Parsed<uint64_t> ParseUint(std::string_view s, int base, int bit_size) {
  return ParseUnsigned(s, base, bit_size, "ParseUint", s);
}

namespace {

Parsed<int64_t> ParseSigned(std::string_view s, int base, int bit_size, std::string_view func) {
  if (s.empty()) return {0, SyntaxError(func, s)};
  std::string_view rest = s;
  bool neg = false;
  if (rest[0] == '+' || rest[0] == '-') {
    neg = rest[0] == '-';
    rest.remove_prefix(1);
  }
  // The magnitude is read at the full 64 bits and the bit_size bounds are applied afterwards. The
  // whole text s, sign included, is quoted in any error.
  Parsed<uint64_t> un = ParseUnsigned(rest, base, 64, func, s);
  auto* num_err = errors::As<NumError>(un.err);
  // A syntax error is passed on as is. A range error falls through, since un.value is then the
  // 64-bit maximum and the checks below turn it into the signed bound.
  if (num_err != nullptr && num_err->Err != ErrRange) return {0, un.err};
  // This is the magnitude of the most negative value: 128 for bit_size 8, which allows -128 to
  // 127.
  const uint64_t cutoff = uint64_t{1} << (bit_size - 1);
  // For bit_size 8, "128" gives 127 with ErrRange, "-128" passes, and "-129" gives -128 with
  // ErrRange.
  if (!neg && un.value >= cutoff) {
    return {static_cast<int64_t>(cutoff - 1), RangeError(func, s)};
  }
  if (neg && un.value > cutoff) return {-static_cast<int64_t>(cutoff - 1) - 1, RangeError(func, s)};
  auto n = static_cast<int64_t>(un.value);
  // Negation is done in unsigned arithmetic, which wraps, so the cast yields the negative value. A
  // magnitude of 2^63 becomes INT64_MIN without signed overflow.
  return {neg ? static_cast<int64_t>(0 - un.value) : n, {}};
}

}  // namespace

Parsed<int64_t> ParseInt(std::string_view s, int base, int bit_size) {
  return ParseSigned(s, base, bit_size, "ParseInt");
}

Parsed<int64_t> Atoi(std::string_view s) { return ParseSigned(s, 10, 64, "Atoi"); }

namespace {

// Length of the longest common prefix of s and word, ignoring case.
size_t CommonPrefixIgnoreCase(std::string_view s, std::string_view word) {
  size_t n = 0;
  while (n < s.size() && n < word.size() && Lower(s[n]) == word[n]) ++n;
  return n;
}

// Whether s is, as a whole, a decimal float or a "0x" float with a "p" exponent.
bool IsFloatSyntax(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  bool hex = false;
  // A hex prefix counts only when at least one character follows it.
  if (i + 2 < s.size() && s[i] == '0' && Lower(s[i + 1]) == 'x') {
    hex = true;
    i += 2;
  }
  bool sawdot = false, sawdigits = false;
  for (; i < s.size(); ++i) {
    char c = s[i];
    // Underscores are passed over anywhere in the mantissa here. Their placement is judged later
    // by UnderscoreOK.
    if (c == '_') continue;
    if (c == '.') {
      // A second dot stops the scan, and the text then fails the final whole-length check.
      if (sawdot) break;
      sawdot = true;
      continue;
    }
    if (IsDigit(c) || (hex && Lower(c) >= 'a' && Lower(c) <= 'f')) {
      sawdigits = true;
      continue;
    }
    break;
  }
  if (!sawdigits) return false;
  // Decimal text may take an e exponent, while hex text must take a p exponent. Either exponent
  // needs at least one digit after its optional sign.
  if (i < s.size() && Lower(s[i]) == (hex ? 'p' : 'e')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (i >= s.size() || !IsDigit(s[i])) return false;
    while (i < s.size() && (IsDigit(s[i]) || s[i] == '_')) ++i;
  } else if (hex) {
    return false;
  }
  return i == s.size();
}

}  // namespace

Parsed<double> ParseFloat(std::string_view s) {
  static constexpr std::string_view kFunc = "ParseFloat";
  // Infinities and NaN.
  std::string_view rest = s;
  double sign = 1;
  if (!rest.empty() && (rest[0] == '+' || rest[0] == '-')) {
    sign = rest[0] == '-' ? -1 : 1;
    rest.remove_prefix(1);
    // A sign before NaN is bad syntax, while a signed infinity keeps its sign.
    if (!rest.empty() && Lower(rest[0]) == 'n') return {0, SyntaxError(kFunc, s)};
  }
  if (!rest.empty() && (Lower(rest[0]) == 'i' || Lower(rest[0]) == 'n')) {
    if (Lower(rest[0]) == 'n') {
      // Only "nan" is accepted here, in any case. For infinity, the match must cover the whole
      // rest and be 3 or 8 letters long, so "inf" and "INFINITY" pass but "infin" does not.
      if (rest.size() == 3 && CommonPrefixIgnoreCase(rest, "nan") == 3) {
        return {std::numeric_limits<double>::quiet_NaN(), {}};
      }
    } else {
      size_t n = CommonPrefixIgnoreCase(rest, "infinity");
      if ((n == 3 || n == 8) && n == rest.size()) {
        return {sign * std::numeric_limits<double>::infinity(), {}};
      }
    }
    return {0, SyntaxError(kFunc, s)};
  }
  // The syntax check runs on s with its underscores. strtod gets the text without them, and only
  // after UnderscoreOK accepts their places. So "0x1_0p0" is read as 0x10p0, while "1_0.5" is
  // rejected because it has no leading 0.
  if (!IsFloatSyntax(s)) return {0, SyntaxError(kFunc, s)};
  std::string clean;
  for (char c : s) {
    if (c != '_') clean += c;
  }
  if (clean.size() != s.size() && !UnderscoreOK(s)) return {0, SyntaxError(kFunc, s)};
  // strtod reads both decimal and hex floats, so one call serves both forms. The screening above
  // means it consumes the whole string.
  double v = std::strtod(clean.c_str(), nullptr);
  // Infinity spellings were handled earlier, so an infinite result here comes from overflow. For
  // example, "1e400" gives +inf with ErrRange.
  if (std::isinf(v)) return {v, RangeError(kFunc, s)};
  return {v, {}};
}

std::string FormatFloat(double f) {
  if (std::isnan(f)) return "NaN";
  if (std::isinf(f)) return f > 0 ? "+Inf" : "-Inf";
  std::array<char, 64> buf;
  // The shortest scientific form is made first only to learn the decimal exponent; "1.5e-05" gives
  // -5.
  auto sci = std::to_chars(buf.data(), buf.data() + buf.size(), f, std::chars_format::scientific);
  std::string text(buf.data(), sci.ptr);
  int exp = std::atoi(text.c_str() + text.find('e') + 1);
  // Exponents from -4 to 5 print in shortest fixed form instead. 0.0001 has exponent -4 and prints
  // "0.0001", while 1000000 keeps "1e+06".
  if (exp < -4 || exp >= 6) return text;
  auto fixed = std::to_chars(buf.data(), buf.data() + buf.size(), f, std::chars_format::fixed);
  return std::string(buf.data(), fixed.ptr);
}

namespace {

// This is 2^63, the magnitude of the most negative nanosecond count. Positive totals must stay one
// below it.
constexpr uint64_t kMaxDuration = uint64_t{1} << 63;

// Leading decimal digits of s as a number; false on overflow.
bool LeadingInt(std::string_view& s, uint64_t& x) {
  size_t i = 0;
  x = 0;
  for (; i < s.size() && IsDigit(s[i]); ++i) {
    // x is checked before and after each step, so it never exceeds 2^63 and the multiply cannot
    // wrap. A longer run of digits makes the duration invalid.
    if (x > kMaxDuration / 10) return false;
    x = x * 10 + static_cast<uint64_t>(s[i] - '0');
    if (x > kMaxDuration) return false;
  }
  s.remove_prefix(i);
  return true;
}

// Leading fraction digits of s as a number and its scale; digits past what fits are dropped.
void LeadingFraction(std::string_view& s, uint64_t& x, double& scale) {
  size_t i = 0;
  x = 0;
  scale = 1;
  bool overflow = false;
  for (; i < s.size() && IsDigit(s[i]); ++i) {
    // Once a digit no longer fits, the remaining digits are consumed but ignored and scale stops
    // growing, so f / scale still approximates the fraction.
    if (overflow) continue;
    if (x > (kMaxDuration - 1) / 10) {
      overflow = true;
      continue;
    }
    uint64_t y = x * 10 + static_cast<uint64_t>(s[i] - '0');
    if (y > kMaxDuration) {
      overflow = true;
      continue;
    }
    x = y;
    scale *= 10;
  }
  s.remove_prefix(i);
}

uint64_t UnitNanos(std::string_view unit) {
  if (unit == "ns") return 1;
  // Both micro signs are accepted as UTF-8 text, along with "us".
  if (unit == "us" || unit == "\u00b5s" || unit == "\u03bcs") return 1'000;
  if (unit == "ms") return 1'000'000;
  if (unit == "s") return 1'000'000'000;
  if (unit == "m") return 60'000'000'000;
  if (unit == "h") return 3'600'000'000'000;
  // 0 marks an unknown unit, since no listed unit has that size.
  return 0;
}

// Quotes duration text the way the time parser does: control and non-ASCII bytes as \xNN.
std::string QuoteDuration(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (char c : s) {
    auto b = static_cast<unsigned char>(c);
    // Each byte of a multi-byte character is escaped on its own, so "µs" appears as two \x escapes
    // followed by s.
    if (b >= 0x80 || b < ' ') {
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 15];
      continue;
    }
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

Parsed<std::chrono::nanoseconds> ParseDuration(std::string_view orig) {
  using std::chrono::nanoseconds;
  auto invalid = [&] {
    return Parsed<nanoseconds>{nanoseconds(0),
                               errors::New("time: invalid duration " + QuoteDuration(orig))};
  };
  std::string_view s = orig;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // A bare "0", signed or not, is the only number allowed without a unit.
  if (s == "0") return {nanoseconds(0), {}};
  if (s.empty()) return invalid();
  uint64_t d = 0;
  while (!s.empty()) {
    // Each segment must start with a digit or a dot, so text such as "h1" fails here.
    if (!(s[0] == '.' || IsDigit(s[0]))) return invalid();
    size_t before = s.size();
    uint64_t v;
    if (!LeadingInt(s, v)) return invalid();
    bool pre = before != s.size();
    bool post = false;
    uint64_t f = 0;
    double scale = 1;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t frac_before = s.size();
      LeadingFraction(s, f, scale);
      post = frac_before != s.size();
    }
    // A number needs digits on at least one side of the dot: "1.h" and ".5h" pass, but ".h" fails.
    if (!pre && !post) return invalid();
    size_t i = 0;
    while (i < s.size() && s[i] != '.' && !IsDigit(s[i])) ++i;
    if (i == 0) {
      return {nanoseconds(0), errors::New("time: missing unit in duration " + QuoteDuration(orig))};
    }
    std::string_view u = s.substr(0, i);
    s.remove_prefix(i);
    uint64_t unit = UnitNanos(u);
    if (unit == 0) {
      return {nanoseconds(0), errors::New("time: unknown unit " + QuoteDuration(u) +
                                          " in duration " + QuoteDuration(orig))};
    }
    // v is checked before multiplying, so v * unit cannot go past 2^63.
    if (v > kMaxDuration / unit) return invalid();
    v *= unit;
    if (f > 0) {
      // The fraction adds f * unit / scale, computed in double. For "1.5h" that is 5 *
      // 3600000000000 / 10 = 1800000000000 ns on top of 3600000000000.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kMaxDuration) return invalid();
    }
    d += v;
    // The running total may reach 2^63 exactly, so that "-9223372036854775808ns" can still be
    // represented.
    if (d > kMaxDuration) return invalid();
  }
  // 0 - d wraps in unsigned arithmetic, so a total of 2^63 becomes the most negative count.
  if (neg) return {nanoseconds(static_cast<int64_t>(0 - d)), {}};
  // Positive durations top out at 2^63 - 1 ns.
  if (d > kMaxDuration - 1) return invalid();
  return {nanoseconds(static_cast<int64_t>(d)), {}};
}

}  // namespace strconv
