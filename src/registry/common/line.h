// Line: one line of a followed log and when it was read; LineSource hands them out in order.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "platform/context/context.h"

namespace common {

struct Line {
  std::string Text;
  std::chrono::system_clock::time_point Time;
};

// The lines of a followed file, as they are written. Owned by one reader; destroying it stops
// the follower and closes its file.
class LineSource {
 public:
  virtual ~LineSource() = default;
  // The next line, waiting for it; nullopt once ctx ends or the follower stopped.
  virtual std::optional<Line> Next(const context::Context& ctx) = 0;
};

}  // namespace common
