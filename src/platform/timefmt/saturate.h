// Arithmetic on the clock's time points that saturates at the least and greatest point the clock
// can count (the years 1677 and 2262) instead of overflowing, for lifetimes given from outside.
#pragma once

#include <chrono>
#include <cstdint>
#include <limits>

namespace timefmt {

using Time = std::chrono::system_clock::time_point;

// t + d, or the clock's end in the direction of d when the sum lies beyond it.
inline Time Add(Time t, std::chrono::nanoseconds d) {
  int64_t sum = 0;
  if (__builtin_add_overflow(t.time_since_epoch().count(), d.count(), &sum)) {
    return d.count() > 0 ? Time::max() : Time::min();
  }
  return Time(Time::duration(sum));
}

// n seconds, saturated to the longest duration the clock can count.
inline std::chrono::nanoseconds Seconds(int64_t n) {
  int64_t ns = 0;
  if (__builtin_mul_overflow(n, int64_t{1'000'000'000}, &ns)) {
    return n > 0 ? std::chrono::nanoseconds::max() : std::chrono::nanoseconds::min();
  }
  return std::chrono::nanoseconds(ns);
}

// The time point n seconds after the Unix epoch, saturated to the clock's range.
inline Time FromUnixSeconds(int64_t n) { return Time(Seconds(n)); }

static_assert(std::is_same_v<Time::duration, std::chrono::nanoseconds>);

}  // namespace timefmt
