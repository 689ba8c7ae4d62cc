// Metric families as collectors report them, the Collector interface a Registry gathers from, and
// the naming options shared by every metric kind.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/errors/errors.h"

namespace prometheus {

enum class MetricType { kCounter, kGauge, kHistogram };

struct LabelPair {
  std::string Name;
  std::string Value;
};

struct Bucket {
  double UpperBound = 0;
  uint64_t CumulativeCount = 0;
};

// One series of a family: its labels, sorted by name, and its value (counters, gauges) or its
// histogram state.
struct Metric {
  std::vector<LabelPair> Labels;
  double Value = 0;
  std::vector<Bucket> Buckets;  // cumulative, without the implicit +Inf bucket
  uint64_t SampleCount = 0;
  double SampleSum = 0;
};

struct MetricFamily {
  std::string Name;
  std::string Help;
  MetricType Type = MetricType::kCounter;
  std::vector<Metric> Metrics;
};

// What a collector reports: a family's full name, help text, kind and variable label names.
struct Desc {
  std::string Name;
  std::string Help;
  MetricType Type = MetricType::kCounter;
  std::vector<std::string> LabelNames;
};

// A source of metric families. Implementations are thread-safe: Collect runs on the scraping
// thread while other threads update the values.
class Collector {
 public:
  virtual ~Collector() = default;
  // The families this collector reports; the same for its whole life.
  virtual std::vector<Desc> Describe() const = 0;
  // Appends the current state of its families to out.
  virtual void Collect(std::vector<MetricFamily>& out) const = 0;
};

// Naming of a metric: the full name joins the non-empty parts with "_".
struct Opts {
  std::string Namespace{};
  std::string Subsystem{};
  std::string Name{};
  std::string Help{};
};

// "namespace_subsystem_name" without the empty parts.
std::string BuildFQName(const std::string& ns, const std::string& subsystem,
                        const std::string& name);

// Checks a metric name and its label names; histograms may not use "le".
errors::Error ValidateDesc(const Desc& desc);

namespace detail {
// Ends the process with a message for a misuse that Go's client treats as a panic (a label
// count that does not fit, a counter that would decrease, unsorted buckets).
[[noreturn]] void Panic(const std::string& message);
// The labels of one series, sorted by name.
std::vector<LabelPair> MakeLabelPairs(const std::vector<std::string>& names,
                                      const std::vector<std::string>& values);
}  // namespace detail

}  // namespace prometheus
