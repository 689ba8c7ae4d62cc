/*
 * Writes families as Prometheus text: a HELP line and a TYPE line per family, then one line per
 * sample. Counters and gauges give one line per series. A histogram series gives its bucket lines,
 * then a +Inf bucket taken from its sample count, then _sum and _count.
 */
#include "platform/prometheus/text_format.h"

#include <limits>

#include "platform/strconv/strconv.h"

namespace prometheus {
namespace {

std::string_view TypeName(MetricType t) {
  switch (t) {
    case MetricType::kCounter:
      return "counter";
    case MetricType::kGauge:
      return "gauge";
    case MetricType::kHistogram:
      return "histogram";
  }
  // Reached only for a value outside the enum.
  return "untyped";
}

// Help texts escape "\" and newlines; label values also escape the double quote.
void AppendEscaped(std::string& out, std::string_view s, bool quote) {
  for (char c : s) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (quote && c == '"') {
      out += "\\\"";
    } else {
      out += c;
    }
  }
}

// One sample line: name, labels (with an extra "le" for buckets) and value.
void AppendSample(std::string& out, std::string_view name, std::string_view suffix,
                  const std::vector<LabelPair>& labels, const double* le, double value) {
  out += name;
  out += suffix;
  // Braces appear only when there are labels or an le value, so an unlabelled counter prints as
  // "name 5".
  if (!labels.empty() || le) {
    out += '{';
    bool first = true;
    for (const LabelPair& label : labels) {
      if (!first) out += ',';
      first = false;
      out += label.Name;
      out += "=\"";
      AppendEscaped(out, label.Value, true);
      out += '"';
    }
    // le goes last, after the series' own labels: {code="200",le="0.5"}.
    if (le) {
      if (!first) out += ',';
      out += "le=\"";
      out += FormatFloat(*le);
      out += '"';
    }
    out += '}';
  }
  out += ' ';
  out += FormatFloat(value);
  out += '\n';
}

}  // namespace

std::string FormatFloat(double v) {
  // Exact texts for the common values; -0 prints as "0".
  if (v == 1) return "1";
  if (v == 0) return "0";
  if (v == -1) return "-1";
  return strconv::FormatFloat(v);
}

std::string FormatText(const std::vector<MetricFamily>& families) {
  std::string out;
  // Families are written in the order given, and a family with no series still gets its HELP and
  // TYPE lines.
  for (const MetricFamily& family : families) {
    out += "# HELP ";
    out += family.Name;
    out += ' ';
    AppendEscaped(out, family.Help, false);
    out += "\n# TYPE ";
    out += family.Name;
    out += ' ';
    out += TypeName(family.Type);
    out += '\n';
    for (const Metric& m : family.Metrics) {
      if (family.Type != MetricType::kHistogram) {
        AppendSample(out, family.Name, "", m.Labels, nullptr, m.Value);
        continue;
      }
      for (const Bucket& b : m.Buckets) {
        AppendSample(out, family.Name, "_bucket", m.Labels, &b.UpperBound,
                     static_cast<double>(b.CumulativeCount));
      }
      const double inf = std::numeric_limits<double>::infinity();
      // The +Inf bucket counts every sample, including those above the last bound. With buckets
      // 0.5→1 and 1→3 and 4 samples, the lines are le="0.5" 1, le="1" 3 and le="+Inf" 4.
      AppendSample(out, family.Name, "_bucket", m.Labels, &inf, static_cast<double>(m.SampleCount));
      AppendSample(out, family.Name, "_sum", m.Labels, nullptr, m.SampleSum);
      AppendSample(out, family.Name, "_count", m.Labels, nullptr,
                   static_cast<double>(m.SampleCount));
    }
  }
  return out;
}

}  // namespace prometheus
