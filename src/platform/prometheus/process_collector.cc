/*
 * Reads the process's CPU time, memory, start time and descriptor counts from /proc and getrlimit
 * on each scrape, and reports each as a family with one series. Describe lists the seven fixed
 * families. Collect reads everything afresh and skips any value it cannot read, so a scrape may
 * carry fewer families than Describe names.
 */
#include "platform/prometheus/process_collector.h"

#include <sys/resource.h>
#include <unistd.h>

#include <charconv>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace prometheus {
namespace {

struct Family {
  const char* name;
  const char* help;
  MetricType type;
};

constexpr Family kCPU{"process_cpu_seconds_total",
                      "Total user and system CPU time spent in seconds.", MetricType::kCounter};
constexpr Family kOpenFDs{"process_open_fds", "Number of open file descriptors.",
                          MetricType::kGauge};
constexpr Family kMaxFDs{"process_max_fds", "Maximum number of open file descriptors.",
                         MetricType::kGauge};
constexpr Family kVirtual{"process_virtual_memory_bytes", "Virtual memory size in bytes.",
                          MetricType::kGauge};
constexpr Family kVirtualMax{"process_virtual_memory_max_bytes",
                             "Maximum amount of virtual memory available in bytes.",
                             MetricType::kGauge};
constexpr Family kResident{"process_resident_memory_bytes", "Resident memory size in bytes.",
                           MetricType::kGauge};
constexpr Family kStart{"process_start_time_seconds",
                        "Start time of the process since unix epoch in seconds.",
                        MetricType::kGauge};
constexpr const Family* kFamilies[] = {&kCPU,        &kOpenFDs,  &kMaxFDs, &kVirtual,
                                       &kVirtualMax, &kResident, &kStart};

// Accepts a number only when the whole text parses, so "12x" or an empty view gives nullopt.
std::optional<double> Number(std::string_view s) {
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// The fields of /proc/self/stat after the command name; field 3 of proc(5) is index 0.
std::optional<std::vector<std::string>> StatFields() {
  std::ifstream in("/proc/self/stat");
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  // The command name in parentheses may itself hold spaces or ')', so splitting starts after the
  // last ')'.
  size_t paren = line.rfind(')');
  if (paren == std::string::npos) return std::nullopt;
  std::istringstream rest(line.substr(paren + 1));
  std::vector<std::string> fields;
  for (std::string f; rest >> f;) fields.push_back(f);
  // Index 21, the resident set size, must exist.
  if (fields.size() < 22) return std::nullopt;
  return fields;
}

std::optional<double> BootTime() {
  std::ifstream in("/proc/stat");
  for (std::string line; std::getline(in, line);) {
    // "btime " is six characters long; the rest of the line is the boot time in seconds since the
    // epoch.
    if (line.starts_with("btime ")) return Number(std::string_view(line).substr(6));
  }
  return std::nullopt;
}

std::optional<double> OpenFDs() {
  std::error_code ec;
  std::filesystem::directory_iterator it("/proc/self/fd", ec);
  if (ec) return std::nullopt;
  double n = 0;
  // Each entry is one open descriptor. An error partway through gives no value rather than a
  // partial count.
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return std::nullopt;
    ++n;
  }
  return n;
}

std::optional<double> SoftLimit(int resource) {
  rlimit limit{};
  if (getrlimit(resource, &limit) != 0) return std::nullopt;
  return static_cast<double>(limit.rlim_cur);  // RLIM_INFINITY reads as 2^64-1, as in Go
}

class ProcessCollector : public Collector {
 public:
  std::vector<Desc> Describe() const override {
    std::vector<Desc> descs;
    for (const Family* f : kFamilies) descs.push_back(Desc{f->name, f->help, f->type, {}});
    return descs;
  }

  void Collect(std::vector<MetricFamily>& out) const override {
    auto add = [&](const Family& f, std::optional<double> v) {
      if (v) out.push_back(MetricFamily{f.name, f.help, f.type, {Metric{{}, *v, {}, 0, 0}}});
    };
    // /proc reports CPU and start times in clock ticks and the resident size in pages, so these
    // two values convert them to seconds and bytes.
    const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
    const double page = static_cast<double>(sysconf(_SC_PAGESIZE));
    if (auto stat = StatFields()) {
      const auto& s = *stat;
      // proc(5) fields 14, 15 and 22 (user time, system time and start time since boot) sit at
      // indexes 11, 12 and 19.
      auto utime = Number(s[11]), stime = Number(s[12]), start = Number(s[19]);
      // Fields 23 and 24 hold the virtual size, already in bytes, and the number of resident
      // pages.
      auto vsize = Number(s[20]), rss = Number(s[21]);
      // Example: 250 user ticks and 50 system ticks at 100 ticks per second give 3 seconds.
      if (utime && stime) add(kCPU, (*utime + *stime) / ticks);
      add(kVirtual, vsize);
      if (rss) add(kResident, *rss * page);
      // The start time since boot plus the boot time gives seconds since the epoch.
      if (auto boot = BootTime(); boot && start) add(kStart, *boot + *start / ticks);
    }
    add(kOpenFDs, OpenFDs());
    add(kMaxFDs, SoftLimit(RLIMIT_NOFILE));
    add(kVirtualMax, SoftLimit(RLIMIT_AS));
  }
};

}  // namespace

std::shared_ptr<Collector> NewProcessCollector() { return std::make_shared<ProcessCollector>(); }

}  // namespace prometheus
