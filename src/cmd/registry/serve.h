// Serving the API until a signal, the graceful shutdown, and the metrics listener.
#pragma once

#include <functional>

#include "cmd/registry/options.h"
#include "internal/health/health.h"
#include "platform/context/context.h"
#include "platform/errors/errors.h"
#include "platform/http/response_writer.h"

namespace cmd::registry {

// Serves handler on listen_addr until ctx ends or serving fails. A serving error clears
// readiness and is returned; after the end of ctx the graceful shutdown runs (before_close
// first, with its deadline, when given) and its result is returned.
errors::Error ServeUntilDone(
    const context::Context& ctx, const Options& opts, internal::health::Health& health,
    http::Handler handler,
    const std::function<void(const context::Context&)>& before_close = nullptr);

// Starts the task that serves the metrics on ":" + metrics-port under metrics-path; when that
// listener fails the process ends with status 1.
void StartMetricsListener(const Options& opts);

}  // namespace cmd::registry
