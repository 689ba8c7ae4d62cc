// The standard process metrics of a Prometheus client (CPU time, memory, file descriptors, start
// time), read from /proc/self on every scrape.
#pragma once

#include <memory>

#include "platform/prometheus/metric.h"

namespace prometheus {

// A collector of process_cpu_seconds_total, process_open_fds, process_max_fds,
// process_virtual_memory_bytes, process_virtual_memory_max_bytes, process_resident_memory_bytes
// and process_start_time_seconds. Values that cannot be read are left out of a scrape.
std::shared_ptr<Collector> NewProcessCollector();

}  // namespace prometheus
