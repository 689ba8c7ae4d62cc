/*
 * Builds and checks metric and label names, builds the sorted label pairs of a series, and ends
 * the process on misuse. A Registry validates names when it registers a collector. A MetricVec
 * builds label pairs the first time it sees a set of values.
 */
#include "platform/prometheus/metric.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "platform/fmt/fmt.h"

namespace prometheus {
namespace {

bool IsNameChar(char c, bool first, bool colon_allowed) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_') return true;
  if (colon_allowed && c == ':') return true;
  // Digits may appear anywhere but first, so "a1" passes and "1a" fails.
  return !first && c >= '0' && c <= '9';
}

bool ValidName(const std::string& name, bool colon_allowed) {
  if (name.empty()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    if (!IsNameChar(name[i], i == 0, colon_allowed)) return false;
  }
  return true;
}

}  // namespace

std::string BuildFQName(const std::string& ns, const std::string& subsystem,
                        const std::string& name) {
  if (name.empty()) return "";
  std::string out;
  // Example: namespace "app", an empty subsystem and name "requests" give "app_requests".
  for (const std::string* part : {&ns, &subsystem, &name}) {
    if (part->empty()) continue;
    if (!out.empty()) out += '_';
    out += *part;
  }
  return out;
}

errors::Error ValidateDesc(const Desc& desc) {
  if (!ValidName(desc.Name, true)) {
    return fmt::Errorf("%q is not a valid metric name", desc.Name);
  }
  for (const std::string& label : desc.LabelNames) {
    // Label names may not contain a colon, and names starting with "__" are refused.
    if (!ValidName(label, false) || label.starts_with("__")) {
      return fmt::Errorf("%q is not a valid label name for metric %q", label, desc.Name);
    }
    // FormatText adds its own le label to each bucket line, and a user label of that name would
    // clash with it.
    if (desc.Type == MetricType::kHistogram && label == "le") {
      return fmt::Errorf("\"le\" is not allowed as label name in histograms");
    }
  }
  return {};
}

namespace detail {

void Panic(const std::string& message) {
  std::fprintf(stderr, "prometheus: %s\n", message.c_str());
  std::abort();
}

std::vector<LabelPair> MakeLabelPairs(const std::vector<std::string>& names,
                                      const std::vector<std::string>& values) {
  if (names.size() != values.size()) {
    Panic(fmt::Sprintf("inconsistent label cardinality: expected %d label values but got %d in %q",
                       names.size(), values.size(), values));
  }
  std::vector<LabelPair> pairs;
  for (size_t i = 0; i < names.size(); ++i) pairs.push_back({names[i], values[i]});
  // Sorting by name gives the order in which FormatText writes labels and in which SeriesLess
  // compares their values.
  std::ranges::sort(pairs, {}, &LabelPair::Name);
  return pairs;
}

}  // namespace detail
}  // namespace prometheus
