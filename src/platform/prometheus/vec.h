// MetricVec: the series of one family that differ in their label values; a series is made on
// first use and lives as long as the vector. Thread-safe.
#pragma once

#include <algorithm>
#include <array>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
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
    const std::array<std::string_view, sizeof...(S)> key{std::string_view(values)...};
    return get(key);
  }

  std::vector<Desc> Describe() const override { return {desc_}; }
  void Collect(std::vector<MetricFamily>& out) const override {
    MetricFamily family{desc_.Name, desc_.Help, desc_.Type, {}};
    std::shared_lock lock(mu_);
    for (const auto& [values, series] : children_) family.Metrics.push_back(series->Write());
    out.push_back(std::move(family));
  }

 private:
  // Hashes and compares label value lists, and finds a series by views of its values without
  // copying them.
  struct ValuesHash {
    using is_transparent = void;
    template <typename A>
    size_t operator()(const A& values) const {
      size_t h = 0;
      for (std::string_view v : values) h = h * 31 + std::hash<std::string_view>{}(v);
      return h;
    }
  };
  struct ValuesEqual {
    using is_transparent = void;
    template <typename A, typename B>
    bool operator()(const A& a, const B& b) const {
      return std::equal(std::begin(a), std::end(a), std::begin(b), std::end(b),
                        [](std::string_view x, std::string_view y) { return x == y; });
    }
  };

  M& get(std::span<const std::string_view> values) {
    {
      std::shared_lock lock(mu_);
      if (auto it = children_.find(values); it != children_.end()) return *it->second;
    }
    std::unique_lock lock(mu_);
    auto [it, inserted] =
        children_.try_emplace(std::vector<std::string>(values.begin(), values.end()));
    if (inserted) it->second = make_(detail::MakeLabelPairs(desc_.LabelNames, it->first));
    return *it->second;
  }

  const Desc desc_;
  const Factory make_;
  mutable std::shared_mutex mu_;
  // Series in no order: gathering sorts them.
  std::unordered_map<std::vector<std::string>, std::unique_ptr<M>, ValuesHash, ValuesEqual>
      children_;
};

}  // namespace prometheus
