// The Prometheus text exposition format, version 0.0.4, byte for byte as Go's client writes it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/prometheus/metric.h"

namespace prometheus {

// The Content-Type of an exposition in this format.
inline constexpr std::string_view kTextContentType = "text/plain; version=0.0.4; charset=utf-8";

// The exposition of families, in the order given (Registry::Gather sorts them).
std::string FormatText(const std::vector<MetricFamily>& families);

// A sample value: "0", "1", "-1", "NaN", "+Inf", "-Inf", otherwise the shortest form with an
// exponent below 1e-4 and from 1e6 on ("0.005", "2.5", "1.234567e+06").
std::string FormatFloat(double v);

}  // namespace prometheus
