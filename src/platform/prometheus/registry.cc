/*
 * Keeps the registered collectors and the family names they claim, and gathers their families into
 * one list sorted by name. Register checks every name before it claims any. Gather collects
 * without holding the lock.
 */
#include "platform/prometheus/registry.h"

#include <algorithm>
#include <map>

#include "platform/prometheus/process_collector.h"

namespace prometheus {
namespace {

// Series order of Go's client: fewer labels first, then label values in label-name order.
bool SeriesLess(const Metric& a, const Metric& b) {
  // Labels are already sorted by name, so comparing values position by position compares them in
  // label-name order: {a="x"} sorts before {a="y"}.
  if (a.Labels.size() != b.Labels.size()) return a.Labels.size() < b.Labels.size();
  for (size_t i = 0; i < a.Labels.size(); ++i) {
    if (a.Labels[i].Value != b.Labels[i].Value) return a.Labels[i].Value < b.Labels[i].Value;
  }
  return false;
}

}  // namespace

errors::Error Registry::Register(std::shared_ptr<Collector> c) {
  std::vector<Desc> descs = c->Describe();
  std::lock_guard lock(mu_);
  for (const Desc& desc : descs) {
    if (errors::Error err = ValidateDesc(desc)) return err;
    if (names_.contains(desc.Name)) return errors::Make<AlreadyRegisteredError>(desc.Name);
  }
  // Names are claimed only after all of them passed, so a failed registration leaves no name
  // taken.
  for (const Desc& desc : descs) names_.insert(desc.Name);
  collectors_.push_back(std::move(c));
  return {};
}

void Registry::MustRegister(std::shared_ptr<Collector> c) {
  if (errors::Error err = Register(std::move(c))) detail::Panic(err.Message());
}

std::vector<MetricFamily> Registry::Gather() const {
  std::vector<std::shared_ptr<Collector>> collectors;
  {
    std::lock_guard lock(mu_);
    // Copying the list lets Collect run without the lock, so a slow collector does not block
    // Register.
    collectors = collectors_;
  }
  std::vector<MetricFamily> collected;
  for (const auto& c : collectors) c->Collect(collected);
  std::map<std::string, MetricFamily> by_name;
  for (MetricFamily& family : collected) {
    auto [it, inserted] = by_name.try_emplace(family.Name, family);
    if (!inserted) {
      std::ranges::move(family.Metrics, std::back_inserter(it->second.Metrics));
    }
  }
  std::vector<MetricFamily> out;
  for (auto& [name, family] : by_name) {
    if (family.Metrics.empty()) continue;
    std::ranges::stable_sort(family.Metrics, SeriesLess);
    out.push_back(std::move(family));
  }
  return out;
}

Registry& DefaultRegistry() {
  // The registry is made once, on the first call, with the process collector already registered.
  // It is never deleted, so it stays usable while statics are destroyed.
  static Registry* registry = [] {
    auto* r = new Registry();
    r->MustRegister(NewProcessCollector());
    return r;
  }();
  return *registry;
}

}  // namespace prometheus
