// MetricsMiddleware: counts every S3 request attempt in backend_s3_total_requests, labelled with
// the operation (classified from the method, path and query before sending) and "success" or
// "error" (sending failed, or the status was 400 or more). Unclassified requests go uncounted.
#pragma once

#include <string>

#include "platform/s3/client.h"

namespace internal::backend::s3 {

class MetricsMiddleware : public ::s3::Middleware {
 public:
  errors::Result<int> RoundTrip(const ::s3::RequestLine& req, const ::s3::SendFunc& next) override;
};

// The operation label of a request; empty when it is not counted.
std::string ClassifyRequest(const ::s3::RequestLine& req);

}  // namespace internal::backend::s3
