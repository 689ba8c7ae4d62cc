// The service's process-wide leveled logger. Every record gets a one-line header (severity
// letter, local date and time to the microsecond, process id, source file:line) and goes to
// standard error and to per-severity files that rotate by size and by calendar day.
//
// Call sites record their source file and line without writing them:
//   klog::Infof("pulled %s version %d", id, n);
//   if (auto v = klog::V(2)) v.Infof("cache miss for %q", key);
// All functions are thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>

#include "platform/fmt/fmt.h"

namespace flag {
class FlagSet;
}

namespace klog {

// Severities, lowest first; each has its own file and link.
using severity = int32_t;
inline constexpr severity infoLog = 0;
inline constexpr severity warningLog = 1;
inline constexpr severity errorLog = 2;
inline constexpr severity fatalLog = 3;
inline constexpr severity cmdLog = 4;
inline constexpr int numSeverity = 5;

// Names of the severities, as used in file names and links: "INFO", "WARNING", ...
extern const char* const severityName[numSeverity];

// Verbosity of V-guarded records.
using Level = int32_t;

// Size cap of a log file when "log_file_max_size" is 0: 1800 MiB.
inline constexpr uint64_t MaxSize = uint64_t{1800} << 20;

// A message text (or format) together with the call site that wrote it. Built implicitly from
// anything that converts to a string_view, so the caller's location is recorded for free.
struct LocatedText {
  template <typename S>
  requires std::convertible_to<const S&, std::string_view> LocatedText(
      const S& s, std::source_location where = std::source_location::current())
      : text(s), loc(where) {}

  std::string_view text;
  std::source_location loc;
};

namespace detail {
// Read without a lock by V's fast path.
extern std::atomic<Level> verbosity;
extern std::atomic<int32_t> filterLength;

void Print(severity s, const std::source_location& loc, std::string_view msg);
[[noreturn]] void PrintFatal(const std::source_location& loc, std::string_view msg);
bool VModuleEnabled(Level level, const std::source_location& loc);
}  // namespace detail

template <typename... Args>
void Infof(LocatedText format, const Args&... args) {
  detail::Print(infoLog, format.loc, fmt::Sprintf(format.text, args...));
}
template <typename... Args>
void Warningf(LocatedText format, const Args&... args) {
  detail::Print(warningLog, format.loc, fmt::Sprintf(format.text, args...));
}
template <typename... Args>
void Errorf(LocatedText format, const Args&... args) {
  detail::Print(errorLog, format.loc, fmt::Sprintf(format.text, args...));
}
// Logs at FATAL, writes every thread's stack, flushes (for at most 10 s) and exits with 255.
template <typename... Args>
[[noreturn]] void Fatalf(LocatedText format, const Args&... args) {
  detail::PrintFatal(format.loc, fmt::Sprintf(format.text, args...));
}

inline void Info(LocatedText msg) { detail::Print(infoLog, msg.loc, msg.text); }
inline void Warning(LocatedText msg) { detail::Print(warningLog, msg.loc, msg.text); }
inline void Error(LocatedText msg) { detail::Print(errorLog, msg.loc, msg.text); }
// Logs at ERROR as written from `where` (a caller's location handed down by a helper).
inline void ErrorAt(const std::source_location& where, std::string_view msg) {
  detail::Print(errorLog, where, msg);
}
[[noreturn]] inline void Fatal(LocatedText msg) { detail::PrintFatal(msg.loc, msg.text); }

// The result of V: writes at INFO when the level was enabled at the call site, else nothing.
class Verbose {
 public:
  explicit Verbose(bool enabled) : enabled_(enabled) {}
  bool Enabled() const { return enabled_; }
  explicit operator bool() const { return enabled_; }

  template <typename... Args>
  void Infof(LocatedText format, const Args&... args) const {
    if (enabled_) detail::Print(infoLog, format.loc, fmt::Sprintf(format.text, args...));
  }
  void Info(LocatedText msg) const {
    if (enabled_) detail::Print(infoLog, msg.loc, msg.text);
  }

 private:
  bool enabled_;
};

// Whether records at `level` are written from the calling source file: the global verbosity
// ("v") or, failing that, the first "vmodule" pattern that matches the file. Without vmodule
// patterns a disabled check costs two relaxed atomic loads; with them the answer is cached
// per source file.
inline Verbose V(Level level, std::source_location where = std::source_location::current()) {
  if (detail::verbosity.load(std::memory_order_relaxed) >= level) return Verbose(true);
  if (detail::filterLength.load(std::memory_order_relaxed) <= 0) return Verbose(false);
  return Verbose(detail::VModuleEnabled(level, where));
}

// Writes buffered records to the files and syncs them to disk.
void Flush();

// Defines the logger's options on fs; their defaults are the values in force now.
void InitFlags(flag::FlagSet& fs);

// The file name and the link name of a log file of severity `tag` created at t:
// "program.host.user.log.TAG.yyyymmdd-hhmmss.pid" and "program.TAG".
std::pair<std::string, std::string> LogName(std::string_view tag,
                                            std::chrono::system_clock::time_point t);

}  // namespace klog
