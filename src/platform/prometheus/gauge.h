// Gauge: a value that goes up and down (files found damaged, items in a queue). Thread-safe.
#pragma once

#include <atomic>
#include <memory>
#include <vector>

#include "platform/prometheus/metric.h"

namespace prometheus {

using GaugeOpts = Opts;

class Gauge : public Collector {
 public:
  explicit Gauge(std::shared_ptr<const Desc> desc) : desc_(std::move(desc)) {}

  void Set(double v) { value_.store(v, std::memory_order_relaxed); }
  double Value() const { return value_.load(std::memory_order_relaxed); }

  std::vector<Desc> Describe() const override { return {*desc_}; }
  void Collect(std::vector<MetricFamily>& out) const override;

 private:
  std::shared_ptr<const Desc> desc_;
  std::atomic<double> value_{0};
};

std::shared_ptr<Gauge> NewGauge(const GaugeOpts& opts);

}  // namespace prometheus
