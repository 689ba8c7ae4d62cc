#include "platform/timefmt/timefmt.h"

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string_view>

namespace timefmt {
namespace {

// t broken down in the local zone, with the nanoseconds within its second.
struct Local {
  std::tm tm{};
  int64_t nanos = 0;
};

Local Breakdown(Time t) {
  int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = ns / 1'000'000'000;
  Local local;
  local.nanos = ns % 1'000'000'000;
  if (local.nanos < 0) {
    local.nanos += 1'000'000'000;
    --secs;
  }
  auto tt = static_cast<std::time_t>(secs);
  localtime_r(&tt, &local.tm);
  return local;
}

// "YYYY-MM-DD" sep "hh:mm:ss" and, when not zero, "." and the fraction without trailing zeros.
std::string DateTime(const Local& l, char sep) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d%c%02d:%02d:%02d", l.tm.tm_year + 1900,
                l.tm.tm_mon + 1, l.tm.tm_mday, sep, l.tm.tm_hour, l.tm.tm_min, l.tm.tm_sec);
  std::string out = buf;
  if (l.nanos != 0) {
    std::snprintf(buf, sizeof buf, ".%09lld", static_cast<long long>(l.nanos));
    std::string_view fraction(buf);
    out += fraction.substr(0, fraction.find_last_not_of('0') + 1);
  }
  return out;
}

// The zone offset as sign, hours, separator and minutes.
std::string Offset(const Local& l, const char* sep) {
  long minutes = l.tm.tm_gmtoff / 60;
  char buf[48];
  std::snprintf(buf, sizeof buf, "%c%02ld%s%02ld", minutes < 0 ? '-' : '+', std::labs(minutes) / 60,
                sep, std::labs(minutes) % 60);
  return buf;
}

}  // namespace

std::string RFC3339Nano(Time t) {
  if (t == Time::min()) return "0001-01-01T00:00:00Z";
  Local l = Breakdown(t);
  return DateTime(l, 'T') + (l.tm.tm_gmtoff == 0 ? "Z" : Offset(l, ":"));
}

std::string String(Time t) {
  Local l = Breakdown(t);
  return DateTime(l, ' ') + " " + Offset(l, "") + " " + l.tm.tm_zone;
}

}  // namespace timefmt
