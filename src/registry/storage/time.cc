/*
 * Converts store time points to Unix seconds, giving kZeroTime a fixed value.
 */
#include "registry/storage/time.h"

namespace storage {

int64_t UnixSeconds(Time t) {
  if (t == kZeroTime) return -62135596800;
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

Time SystemNow() { return std::chrono::system_clock::now(); }

}  // namespace storage
