/*
 * Labels each S3 request attempt from its method, path and query, and counts it once the send
 * returns.
 */
#include "internal/backend/s3/metrics_middleware.h"

#include "internal/registry/metrics/metrics.h"

namespace internal::backend::s3 {

std::string ClassifyRequest(const ::s3::RequestLine& req) {
  const std::string& q = req.RawQuery;
  bool rooted = req.Path.starts_with("/");
  auto has = [&](const char* s) { return q.find(s) != std::string::npos; };
  // The checks run in order. "DELETE /bucket/key?uploadId=x" matches AbortMultipartUpload before
  // the rooted DeleteObject case, and "GET /bucket?list-type=2" is a listing, not an object read.
  if (req.Method == "GET") {
    if (has("list-type=2")) return "ListObjectsV2";
    if (rooted) return "GetObject";
  } else if (req.Method == "PUT" && rooted) {
    return has("uploads") ? "CreateMultipartUpload" : "PutObject";
  } else if (req.Method == "HEAD" && rooted) {
    return "HeadObject";
  } else if (req.Method == "POST") {
    // A POST with uploadId finishes an upload; one with only uploads starts one.
    if (has("uploadId")) return "CompleteMultipartUpload";
    // The store's API starts a multipart upload with POST ?uploads.
    if (has("uploads")) return "CreateMultipartUpload";
    if (has("delete")) return "DeleteObjects";
  } else if (req.Method == "DELETE") {
    if (has("uploadId")) return "AbortMultipartUpload";
    if (rooted) return "DeleteObject";
  }
  // Any other method or request shape is not counted.
  return "";
}

errors::Result<int> MetricsMiddleware::RoundTrip(const ::s3::RequestLine& req,
                                                 const ::s3::SendFunc& next) {
  std::string operation = ClassifyRequest(req);
  auto status = next();
  if (!operation.empty()) {
    // A failed send and a status of 400 or more both count as error.
    const char* outcome = !status || *status >= 400 ? "error" : "success";
    internal::registry::metrics::BackendS3TotalRequests->WithLabelValues(operation, outcome).Inc();
  }
  return status;
}

}  // namespace internal::backend::s3
