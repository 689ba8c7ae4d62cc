/*
 * Checks how the S3 metrics middleware names a request's operation from its method, path and
 * query. It also checks how each round trip is counted in BackendS3TotalRequests by that operation
 * and by success or error.
 */
#include "internal/backend/s3/metrics_middleware.h"

#include <gtest/gtest.h>

#include "internal/registry/metrics/metrics.h"

namespace internal::backend::s3 {
namespace {

TEST(MetricsMiddlewareTest, RequestsAreClassifiedByMethodPathAndQuery) {
  struct Case {
    const char* method;
    const char* path;
    const char* query;
    const char* operation;
  };
  // uploads= gives CreateMultipartUpload under PUT as well as POST. uploadId= makes POST a
  // complete and DELETE an abort, but leaves a part PUT as PutObject. A GET with lifecycle= on the
  // bucket path is still GetObject, and OPTIONS gets an empty name.
  const Case cases[] = {
      {"GET", "/b", "list-type=2&prefix=vm_dir%2F", "ListObjectsV2"},
      {"GET", "/b/k", "", "GetObject"},
      {"GET", "/b", "lifecycle=", "GetObject"},
      {"PUT", "/b/k", "", "PutObject"},
      {"PUT", "/b/k", "partNumber=1&uploadId=x", "PutObject"},
      {"PUT", "/b/k", "uploads=", "CreateMultipartUpload"},
      {"POST", "/b/k", "uploads=", "CreateMultipartUpload"},
      {"HEAD", "/b", "", "HeadObject"},
      {"POST", "/b/k", "uploadId=x", "CompleteMultipartUpload"},
      {"DELETE", "/b/k", "uploadId=x", "AbortMultipartUpload"},
      {"DELETE", "/b/k", "", "DeleteObject"},
      {"POST", "/b", "delete=", "DeleteObjects"},
      {"OPTIONS", "/b", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ClassifyRequest({c.method, c.path, c.query}), c.operation)
        << c.method << " " << c.path << "?" << c.query;
  }
}

TEST(MetricsMiddlewareTest, CountsSuccessErrorsAndFailedSends) {
  auto& counter = *internal::registry::metrics::BackendS3TotalRequests;
  MetricsMiddleware m;
  const ::s3::RequestLine head{"HEAD", "/b/k", ""};
  // The counters are read first and compared as deltas, since the counter is shared across the
  // test binary.
  double ok = counter.WithLabelValues("HeadObject", "success").Value();
  double bad = counter.WithLabelValues("HeadObject", "error").Value();
  EXPECT_EQ(*m.RoundTrip(head, [] { return errors::Result<int>(200); }), 200);
  // A 404 answer counts as an error just as a failed send does, so the error count rises by two
  // and the success count by one.
  EXPECT_EQ(*m.RoundTrip(head, [] { return errors::Result<int>(404); }), 404);
  EXPECT_FALSE(m.RoundTrip(head, [] {
                  return errors::Result<int>(std::unexpected(errors::New("refused")));
                }).has_value());
  EXPECT_EQ(counter.WithLabelValues("HeadObject", "success").Value(), ok + 1);
  EXPECT_EQ(counter.WithLabelValues("HeadObject", "error").Value(), bad + 2);
  double before = counter.WithLabelValues("PutObject", "success").Value();
  // An OPTIONS request, which has no operation name, still passes its status through; the check
  // shows only that it is not counted as PutObject.
  EXPECT_EQ(*m.RoundTrip({"OPTIONS", "/", ""}, [] { return errors::Result<int>(200); }), 200);
  EXPECT_EQ(counter.WithLabelValues("PutObject", "success").Value(), before);
}

}  // namespace
}  // namespace internal::backend::s3
