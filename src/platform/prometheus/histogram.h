// Histogram: counts observations (request durations) in buckets by upper bound and keeps their
// sum and count. Each series has its own mutex, so a scrape sees a consistent state; thread-safe.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/prometheus/metric.h"
#include "platform/prometheus/vec.h"

namespace prometheus {

// The default upper bounds, in seconds.
inline const std::vector<double> DefBuckets = {.005, .01, .025, .05, .1, .25, .5, 1, 2.5, 5, 10};

struct HistogramOpts {
  std::string Namespace{};
  std::string Subsystem{};
  std::string Name{};
  std::string Help{};
  // Strictly increasing upper bounds; empty means DefBuckets. A final +Inf is implied.
  std::vector<double> Buckets{};
};

// One series of a HistogramVec.
class Histogram {
 public:
  Histogram(std::vector<LabelPair> labels, std::shared_ptr<const std::vector<double>> upper_bounds);

  // Counts v in the first bucket whose upper bound is >= v.
  void Observe(double v);

  Metric Write() const;

 private:
  std::vector<LabelPair> labels_;
  std::shared_ptr<const std::vector<double>> upper_bounds_;
  mutable std::mutex mu_;
  std::vector<uint64_t> counts_;  // GUARDED_BY(mu_): per bucket, not cumulative
  uint64_t count_ = 0;            // GUARDED_BY(mu_)
  double sum_ = 0;                // GUARDED_BY(mu_)
};

using HistogramVec = MetricVec<Histogram>;

// Unsorted buckets are a programming error that ends the process.
std::shared_ptr<HistogramVec> NewHistogramVec(const HistogramOpts& opts,
                                              std::vector<std::string> label_names);

}  // namespace prometheus
