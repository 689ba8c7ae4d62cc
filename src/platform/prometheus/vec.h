// MetricVec: the series of one family that differ in their label values; a series is made on
// first use and lives as long as the vector. Thread-safe.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "platform/prometheus/metric.h"

namespace prometheus {

// M is a series type (Counter, Histogram) with `Metric Write() const`.
template <typename M>
class MetricVec : public Collector {
 public:
  using Factory = std::function<std::unique_ptr<M>(std::vector<LabelPair>)>;
  MetricVec(Desc desc, Factory make) : desc_(std::move(desc)), make_(std::move(make)) {}

  // The series for the given label values, one per label name in the order the names were
  // given. A wrong number of values is a programming error that ends the process.
  template <typename... S>
  M& WithLabelValues(const S&... values) {
    return get(std::vector<std::string>{std::string(values)...});
  }

  std::vector<Desc> Describe() const override { return {desc_}; }
  void Collect(std::vector<MetricFamily>& out) const override {
    MetricFamily family{desc_.Name, desc_.Help, desc_.Type, {}};
    std::shared_lock lock(mu_);
    for (const auto& [values, series] : children_) family.Metrics.push_back(series->Write());
    out.push_back(std::move(family));
  }

 private:
  M& get(std::vector<std::string> values) {
    {
      std::shared_lock lock(mu_);
      if (auto it = children_.find(values); it != children_.end()) return *it->second;
    }
    std::unique_lock lock(mu_);
    auto [it, inserted] = children_.try_emplace(std::move(values));
    if (inserted) it->second = make_(detail::MakeLabelPairs(desc_.LabelNames, it->first));
    return *it->second;
  }

  const Desc desc_;
  const Factory make_;
  mutable std::shared_mutex mu_;
  std::map<std::vector<std::string>, std::unique_ptr<M>> children_;
};

}  // namespace prometheus
