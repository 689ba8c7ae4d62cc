// The settings of the central log store and its clock.
#pragma once

#include <chrono>
#include <functional>

namespace kivoCloud::centralLogging {

using Time = std::chrono::system_clock::time_point;
using NowFunc = std::function<Time()>;
inline Time SystemNow() { return std::chrono::system_clock::now(); }

struct LogWriterOptions {
  int DaysToKeepFiles = 7;  // retention of a service's files, in days
  int MaxFileSize = 1024;   // rotation size, in units of 1,000,000 bytes
  bool RotateAtEndOfDay = false;
  bool RotateAtMaxFileSize = true;
};

}  // namespace kivoCloud::centralLogging
