// The registry's collectors: request durations of the API and the traffic of the S3 backend.
// Registered with the process-wide registry by RegisterMetrics, once, at start.
#pragma once

#include <memory>

#include "platform/prometheus/counter.h"
#include "platform/prometheus/gauge.h"
#include "platform/prometheus/histogram.h"

namespace internal::registry::metrics {

// kivo_registry_http_api_request_duration{method, url, status}, in seconds.
extern const std::shared_ptr<prometheus::HistogramVec> HttpApiRequestDurationHist;
// backend_s3_total_requests{operation, status}.
extern const std::shared_ptr<prometheus::CounterVec> BackendS3TotalRequests;
extern const std::shared_ptr<prometheus::Counter> BackendS3TotalBytesRead;
extern const std::shared_ptr<prometheus::Counter> BackendS3TotalBytesWritten;
// kivo_registry_scrub_corrupt_files: files the last scrub found not matching their digest.
extern const std::shared_ptr<prometheus::Gauge> ScrubCorruptFiles;

// Registers the five collectors, in this order, with the default registry; a failure ends the
// process. Safe to call more than once.
void RegisterMetrics();

}  // namespace internal::registry::metrics
