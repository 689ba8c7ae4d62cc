/*
 * Reports a gauge as one family holding a single unlabelled series whose value is read at collect
 * time; NewGauge names it from the options.
 */
#include "platform/prometheus/gauge.h"

namespace prometheus {

void Gauge::Collect(std::vector<MetricFamily>& out) const {
  out.push_back(
      MetricFamily{desc_->Name, desc_->Help, desc_->Type, {Metric{{}, Value(), {}, 0, 0}}});
}

std::shared_ptr<Gauge> NewGauge(const GaugeOpts& opts) {
  return std::make_shared<Gauge>(std::make_shared<const Desc>(Desc{
      BuildFQName(opts.Namespace, opts.Subsystem, opts.Name), opts.Help, MetricType::kGauge, {}}));
}

}  // namespace prometheus
