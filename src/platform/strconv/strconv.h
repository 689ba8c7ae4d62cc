// Text to number and back, the one place where the code base parses numbers: integers in a given
// base or with the base taken from a prefix, floats that print in the shortest form that reads
// back, durations in "1h30m" style text. Every parser returns the value it produced even on
// error (zero for bad syntax, the nearest bound on overflow) together with its error.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/errors/errors.h"

namespace strconv {

// Causes of a NumError.
extern const errors::Error ErrSyntax;  // "invalid syntax"
extern const errors::Error ErrRange;   // "value out of range"

// A failed conversion: "strconv.<Func>: parsing <quoted Num>: <Err>".
class NumError : public errors::ErrorNode {
 public:
  NumError(std::string func, std::string num, errors::Error err)
      : Func(std::move(func)), Num(std::move(num)), Err(std::move(err)) {}
  std::string Message() const override;
  std::vector<errors::Error> Causes() const override { return {Err}; }

  std::string Func;
  std::string Num;
  errors::Error Err;
};

template <typename T>
struct Parsed {
  T value{};
  errors::Error err;
};

// "1", "t", "T", "TRUE", "true", "True" and their false counterparts.
Parsed<bool> ParseBool(std::string_view s);
// An optionally signed integer of bit_size bits in the given base (2 to 36). Base 0 takes the
// base from a prefix: "0x" 16, "0o" or a bare leading "0" 8, "0b" 2, otherwise 10; "_" may then
// separate digits after a prefix. With any other base a prefix or "_" is bad syntax.
Parsed<int64_t> ParseInt(std::string_view s, int base, int bit_size);
// As ParseInt, without a sign.
Parsed<uint64_t> ParseUint(std::string_view s, int base, int bit_size);
// ParseInt(s, 10, 64), its errors naming "Atoi".
Parsed<int64_t> Atoi(std::string_view s);
// Decimal or "0x" hexadecimal (with a "p" exponent) floating-point text, "inf", "infinity",
// "nan" in any case; "_" between digits as for integers. Overflow gives an infinity and ErrRange.
Parsed<double> ParseFloat(std::string_view s);
// Shortest text that reads back to f; exponent form when the decimal exponent is below -4 or
// at least 6 ("1e+06", "1.5e-05", "0.0001", "+Inf", "NaN").
std::string FormatFloat(double f);
// A signed sequence of decimal numbers, each with a unit (ns, us, µs, μs, ms, s, m, h), or "0".
Parsed<std::chrono::nanoseconds> ParseDuration(std::string_view s);

}  // namespace strconv
