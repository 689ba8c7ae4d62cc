// Stack traces as text, for records at the backtrace location and for FATAL records.
#pragma once

#include <string>

namespace klog::detail {

// The calling thread's stack or, with all, every thread's stack (the caller's first).
// Each thread's part starts with "thread <tid> [running]:" and lists one frame a line.
std::string stacks(bool all);

}  // namespace klog::detail

namespace klog {

// The calling thread's stack, one frame a line, for records of recovered failures.
inline std::string Stack() { return detail::stacks(false); }

}  // namespace klog
