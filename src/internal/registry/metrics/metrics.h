// The registry's collectors: request durations of the API, the traffic of the S3 backend, the
// last scrub's findings and whether the coordinator of the replicas can be reached.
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
// kivo_registry_coordinator_up: 1 while the coordinator can be reached (always for a registry
// that runs alone), else 0.
extern const std::shared_ptr<prometheus::Gauge> CoordinatorUp;

// Registers the six collectors, in this order, with the default registry; a failure ends the
// process. Safe to call more than once.
void RegisterMetrics();

}  // namespace internal::registry::metrics
