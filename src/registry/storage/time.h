// Time points of the template store and where the store reads the current time.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

namespace storage {

using Time = std::chrono::system_clock::time_point;

// The zero time point: what a time reads as when it could not be determined.
inline constexpr Time kZeroTime = Time::min();

// Whole seconds since the Unix epoch, rounded down; the zero time point gives -62135596800 (the
// first instant of year 1).
int64_t UnixSeconds(Time t);

// The source of the current time; tests install a fixed or stepping clock.
using NowFunc = std::function<Time()>;

// The system clock.
Time SystemNow();

}  // namespace storage
