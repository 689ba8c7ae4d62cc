/*
 * Implements the counter metric and the factories for a single counter and for a labelled vector
 * of counters, each counter pointing to one shared immutable Desc.
 */
#include "platform/prometheus/counter.h"

namespace prometheus {

void Counter::Add(double v) {
  // Counters only go up; a negative increment is refused through detail::Panic.
  if (v < 0) detail::Panic("counter cannot decrease in value");
  // Relaxed ordering is enough: the add orders no other memory.
  value_.fetch_add(v, std::memory_order_relaxed);
}

void Counter::Collect(std::vector<MetricFamily>& out) const {
  // One family per call, holding the single sample that Write gives for this counter.
  out.push_back(MetricFamily{desc_->Name, desc_->Help, desc_->Type, {Write()}});
}

std::shared_ptr<Counter> NewCounter(const CounterOpts& opts) {
  auto desc = std::make_shared<const Desc>(Desc{
      BuildFQName(opts.Namespace, opts.Subsystem, opts.Name), opts.Help, MetricType::kCounter, {}});
  return std::make_shared<Counter>(std::move(desc), std::vector<LabelPair>{});
}

std::shared_ptr<CounterVec> NewCounterVec(const CounterOpts& opts,
                                          std::vector<std::string> label_names) {
  auto desc =
      std::make_shared<const Desc>(Desc{BuildFQName(opts.Namespace, opts.Subsystem, opts.Name),
                                        opts.Help, MetricType::kCounter, std::move(label_names)});
  // The lambda holds a shared pointer to the Desc, so each child counter the vector makes shares
  // it and keeps it alive.
  return std::make_shared<CounterVec>(*desc, [desc](std::vector<LabelPair> labels) {
    return std::make_unique<Counter>(desc, std::move(labels));
  });
}

}  // namespace prometheus
