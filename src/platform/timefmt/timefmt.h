// Text forms of time points in the local zone (the TZ environment), the one place where times
// are written as text: RFC 3339 for wire formats and the long form that log lines show.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "platform/errors/errors.h"

namespace timefmt {

using Time = std::chrono::system_clock::time_point;

// RFC 3339 with nanoseconds, trailing zeros of the fraction (and a fraction of zero) left out,
// "Z" for a zero offset: "2024-03-05T07:08:09.5+01:00". Time::min() stands for the zero time
// "0001-01-01T00:00:00Z".
std::string RFC3339Nano(Time t);

// Date, time of day with the fraction as above, numeric offset and zone name:
// "2024-03-05 07:08:09.5 +0100 CET".
std::string String(Time t);

// Parses an RFC 3339 timestamp, as RFC3339Nano writes it and in the YAML forms around it (date
// alone, a space or "t" before the time, no zone meaning UTC). The zero time reads as Time::min();
// a time the clock cannot count (before 1678 or after 2261) is an error.
errors::Result<Time> Parse(std::string_view text);

}  // namespace timefmt
