// Prometheus metrics: counters and histograms with labels, the registry a scrape reads and the
// text exposition format.
#pragma once

#include "platform/prometheus/counter.h"
#include "platform/prometheus/histogram.h"
#include "platform/prometheus/metric.h"
#include "platform/prometheus/process_collector.h"
#include "platform/prometheus/registry.h"
#include "platform/prometheus/text_format.h"
