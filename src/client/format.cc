/*
 * Formats numbers for people: HumanSize divides by 1024 until the value fits a unit, HumanDuration
 * splits seconds into minutes or hours, RelativeTime picks the largest unit that has passed, and
 * Table pads each column to its widest cell.
 */
#include "client/format.h"

#include <algorithm>

#include "platform/fmt/fmt.h"

namespace client {

std::string HumanSize(int64_t bytes) {
  static constexpr const char* kUnits[] = {"KiB", "MiB", "GiB", "TiB", "PiB"};
  // Negative sizes also stay in bytes.
  if (bytes < 1024) return fmt::Sprintf("%d B", bytes);
  double value = static_cast<double>(bytes) / 1024;
  size_t unit = 0;
  // 1536 gives 1.5 KiB; 1048576 gives 1024 KiB, then 1.0 MiB. Beyond PiB the number simply grows.
  while (value >= 1024 && unit + 1 < std::size(kUnits)) {
    value /= 1024;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof text, "%.1f %s", value, kUnits[unit]);
  return text;
}

std::string HumanDuration(int64_t seconds) {
  // Negative values are also printed here as seconds.
  if (seconds < 60) return fmt::Sprintf("%ds", seconds);
  char text[32];
  if (seconds < 3600) {
    std::snprintf(text, sizeof text, "%lldm%02llds", static_cast<long long>(seconds / 60),
                  static_cast<long long>(seconds % 60));
  } else {
    std::snprintf(text, sizeof text, "%lldh%02lldm", static_cast<long long>(seconds / 3600),
                  static_cast<long long>(seconds / 60 % 60));
  }
  return text;
}

std::string RelativeTime(int64_t unix_seconds, int64_t now) {
  // Zero is the only value meaning "never".
  if (unix_seconds == 0) return "never";
  int64_t ago = now - unix_seconds;
  // Times in the future also count as "just now".
  if (ago < 60) return "just now";
  struct Unit {
    int64_t seconds;
    const char* name;
  };
  static constexpr Unit kUnits[] = {
      {365 * 86400, "year"}, {30 * 86400, "month"}, {86400, "day"}, {3600, "hour"}, {60, "minute"}};
  for (const Unit& u : kUnits) {
    if (ago >= u.seconds) {
      int64_t n = ago / u.seconds;
      return fmt::Sprintf("%d %s%s ago", n, u.name, n == 1 ? "" : "s");
    }
  }
  return "just now";
}

std::string Table(const std::vector<std::vector<std::string>>& rows) {
  std::vector<size_t> widths;
  for (const auto& row : rows) {
    // Rows may have different numbers of cells; each column's width comes from every row that
    // reaches it.
    if (widths.size() < row.size()) widths.resize(row.size());
    for (size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], row[i].size());
  }
  std::string out;
  for (const auto& row : rows) {
    std::string line;
    for (size_t i = 0; i < row.size(); ++i) {
      line += row[i];
      // The last cell gets no padding, so lines carry no trailing spaces. With width 5, "abc" is
      // followed by 4 spaces.
      if (i + 1 < row.size()) line.append(widths[i] - row[i].size() + 2, ' ');
    }
    out += line + "\n";
  }
  return out;
}

}  // namespace client
