// Retention settings of the service's own log files, filled by start-up from the log-max
// options. They are kept for the operators' tooling; the service itself deletes nothing by
// age or size (a 0 for a severity means the general value).
#pragma once

#include <cstdint>

namespace kivoCloud::logrotate {

struct LogRotateParams {
  int64_t LogMaxDays = 7;
  int64_t LogMaxMB = 700;
  int64_t InfoLogMaxDays = 0;
  int64_t InfoLogMaxMB = 0;
  int64_t ErrorLogMaxDays = 3;
  int64_t ErrorLogMaxMB = 200;
  int64_t CMDLogMaxDays = 7;
  int64_t CMDLogMaxMB = 1024;
};

}  // namespace kivoCloud::logrotate
