// Request timing for the API, and the exposition of the process-wide metrics.
#pragma once

#include <string>

#include "platform/errors/errors.h"
#include "platform/http/response_writer.h"

namespace internal::handlers::registry {

// Times next and records one observation of the request-duration histogram per request,
// labelled with the method, the URL path as received and the status the handler sent.
http::Handler MetricsHandler(http::Handler next);

// Serves the default registry in the text exposition format.
void ServeMetrics(http::ResponseWriter& w, http::Request& r);

// Serves the metrics over plain HTTP on addr under path until the process ends; returns the
// error that stopped the listener.
errors::Error ListenAndServeMetrics(const std::string& addr, const std::string& path);

}  // namespace internal::handlers::registry
