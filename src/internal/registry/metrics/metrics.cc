/*
 * Defines the registry's collectors as process-wide objects built during static initialization.
 * RegisterMetrics adds them to the default registry on its first call; until then the default
 * registry does not expose them.
 */
#include "internal/registry/metrics/metrics.h"

#include <mutex>

#include "platform/prometheus/registry.h"

namespace internal::registry::metrics {

const std::shared_ptr<prometheus::HistogramVec> HttpApiRequestDurationHist =
    prometheus::NewHistogramVec(
        {.Namespace = "kivo_registry",
         .Name = "http_api_request_duration",
         .Help = "Histogram of request duration, labeled by request method and response status."},
        {"method", "url", "status"});

// No Namespace is given here, so the exposed name lacks the kivo_registry prefix that the other
// collectors get.
const std::shared_ptr<prometheus::CounterVec> BackendS3TotalRequests =
    prometheus::NewCounterVec({.Name = "backend_s3_total_requests",
                               .Help = "Total number of S3 requests by operation and status."},
                              {"operation", "status"});

const std::shared_ptr<prometheus::Counter> BackendS3TotalBytesRead =
    prometheus::NewCounter({.Namespace = "kivo_registry",
                            .Name = "backend_s3_total_bytes_read",
                            .Help = "Total number of bytes read from S3."});

const std::shared_ptr<prometheus::Counter> BackendS3TotalBytesWritten =
    prometheus::NewCounter({.Namespace = "kivo_registry",
                            .Name = "backend_s3_total_bytes_written",
                            .Help = "Total number of bytes written to S3."});

const std::shared_ptr<prometheus::Gauge> ScrubCorruptFiles = prometheus::NewGauge(
    {.Namespace = "kivo_registry",
     .Name = "scrub_corrupt_files",
     .Help = "Stored files whose bytes did not match their recorded SHA-256 in the last scrub."});

// Built in a lambda so the gauge reads 1 from the start; a registry that runs alone leaves it
// there, and an etcd coordinator sets it to 0 while etcd is out of reach.
const std::shared_ptr<prometheus::Gauge> CoordinatorUp = [] {
  auto gauge = prometheus::NewGauge(
      {.Namespace = "kivo_registry",
       .Name = "coordinator_up",
       .Help = "1 while the coordinator shared with the other replicas can be reached, else 0."});
  gauge->Set(1);
  return gauge;
}();

void RegisterMetrics() {
  static std::once_flag once;
  // call_once turns later calls into no-ops and makes concurrent first calls wait until every
  // collector is registered, so none is registered twice.
  std::call_once(once, [] {
    auto& registry = prometheus::DefaultRegistry();
    registry.MustRegister(HttpApiRequestDurationHist);
    registry.MustRegister(BackendS3TotalRequests);
    registry.MustRegister(BackendS3TotalBytesRead);
    registry.MustRegister(BackendS3TotalBytesWritten);
    registry.MustRegister(ScrubCorruptFiles);
    registry.MustRegister(CoordinatorUp);
  });
}

}  // namespace internal::registry::metrics
