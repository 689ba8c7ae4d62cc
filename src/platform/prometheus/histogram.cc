/*
 * Checks a histogram's bucket bounds and counts observations into them. NewHistogramVec computes
 * the bounds once, and every series the vector makes shares them. Each series guards its own
 * counts with a mutex, which Write also takes while it reports the counts as cumulative buckets.
 */
#include "platform/prometheus/histogram.h"

#include <algorithm>
#include <cmath>

namespace prometheus {
namespace {

std::shared_ptr<const std::vector<double>> UpperBounds(const HistogramOpts& opts) {
  std::vector<double> bounds = opts.Buckets.empty() ? DefBuckets : opts.Buckets;
  // A trailing +Inf bound is dropped because the text format always writes the +Inf bucket itself,
  // from the sample count.
  if (!bounds.empty() && std::isinf(bounds.back()) && bounds.back() > 0) bounds.pop_back();
  for (size_t i = 1; i < bounds.size(); ++i) {
    // The comparison is negated so that equal neighbours and NaN also fail: {1, 1} and {1, NaN}
    // both end the process.
    if (!(bounds[i - 1] < bounds[i]))
      detail::Panic("histogram buckets must be in increasing order");
  }
  return std::make_shared<const std::vector<double>>(std::move(bounds));
}

}  // namespace

Histogram::Histogram(std::vector<LabelPair> labels,
                     std::shared_ptr<const std::vector<double>> upper_bounds)
    : labels_(std::move(labels)),
      upper_bounds_(std::move(upper_bounds)),
      counts_(upper_bounds_->size(), 0) {}

void Histogram::Observe(double v) {
  // The bounds never change, so the search runs before locking. Upper bounds are inclusive: with
  // DefBuckets, 0.5 lands at index 6, and 20 gives index 11, past the end, so it is counted only
  // in count_ and sum_.
  size_t i = std::ranges::lower_bound(*upper_bounds_, v) - upper_bounds_->begin();
  std::lock_guard lock(mu_);
  if (i < counts_.size()) ++counts_[i];
  ++count_;
  sum_ += v;
}

Metric Histogram::Write() const {
  Metric m;
  m.Labels = labels_;
  std::lock_guard lock(mu_);
  uint64_t cumulative = 0;
  for (size_t i = 0; i < counts_.size(); ++i) {
    cumulative += counts_[i];
    m.Buckets.push_back({(*upper_bounds_)[i], cumulative});
  }
  m.SampleCount = count_;
  m.SampleSum = sum_;
  return m;
}

std::shared_ptr<HistogramVec> NewHistogramVec(const HistogramOpts& opts,
                                              std::vector<std::string> label_names) {
  Desc desc{BuildFQName(opts.Namespace, opts.Subsystem, opts.Name), opts.Help,
            MetricType::kHistogram, std::move(label_names)};
  return std::make_shared<HistogramVec>(
      std::move(desc), [bounds = UpperBounds(opts)](std::vector<LabelPair> labels) {
        return std::make_unique<Histogram>(std::move(labels), bounds);
      });
}

}  // namespace prometheus
