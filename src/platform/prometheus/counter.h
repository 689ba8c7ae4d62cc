// Counter: a value that only goes up (requests, bytes). Additions are lock-free; thread-safe.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "platform/prometheus/metric.h"
#include "platform/prometheus/vec.h"

namespace prometheus {

using CounterOpts = Opts;

class Counter : public Collector {
 public:
  Counter(std::shared_ptr<const Desc> desc, std::vector<LabelPair> labels)
      : desc_(std::move(desc)), labels_(std::move(labels)) {}

  void Inc() { Add(1); }
  // REQUIRES: v >= 0; a decrease is a programming error that ends the process.
  void Add(double v);
  double Value() const { return value_.load(std::memory_order_relaxed); }

  Metric Write() const { return Metric{labels_, Value(), {}, 0, 0}; }
  std::vector<Desc> Describe() const override { return {*desc_}; }
  void Collect(std::vector<MetricFamily>& out) const override;

 private:
  std::shared_ptr<const Desc> desc_;
  std::vector<LabelPair> labels_;
  std::atomic<double> value_{0};
};

using CounterVec = MetricVec<Counter>;

std::shared_ptr<Counter> NewCounter(const CounterOpts& opts);
std::shared_ptr<CounterVec> NewCounterVec(const CounterOpts& opts,
                                          std::vector<std::string> label_names);

}  // namespace prometheus
