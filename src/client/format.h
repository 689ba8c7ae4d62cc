// Texts for people: sizes, durations, times relative to now, and aligned tables.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace client {

// 1536 -> "1.5 KiB"; below 1 KiB in bytes ("512 B").
std::string HumanSize(int64_t bytes);
// Seconds as "45s", "3m05s", "2h07m".
std::string HumanDuration(int64_t seconds);
// A Unix time against now: "just now", "5 minutes ago", "3 days ago"; "never" for 0.
std::string RelativeTime(int64_t unix_seconds, int64_t now);
// Rows of cells as columns padded to their widest cell, two spaces apart; the first row is the
// heading. Every line ends with a line feed.
std::string Table(const std::vector<std::vector<std::string>>& rows);

}  // namespace client
