// Client: a small S3 client over libcurl with the operations the template store needs. Requests
// are signed by libcurl (SigV4), connections are reused through a pool of handles, and requests
// that can be repeated are retried with back-off after a connection failure or a 5xx answer.
// Bodies move in bounded pieces: a GET hands the body to a sink as it arrives; a PUT sends a
// buffer the caller owns. Thread-safe; every operation takes the caller's context, whose end or
// deadline stops the transfer.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/context/context.h"
#include "platform/errors/errors.h"
#include "platform/s3/config.h"
#include "platform/s3/errors.h"

namespace s3 {

// How a request looks to a Middleware.
struct RequestLine {
  std::string Method;
  std::string Path;      // the URL path, e.g. "/bucket/key"
  std::string RawQuery;  // the query without "?", keys sorted
};

// Sends the request once and answers the HTTP status, or the error that kept an answer from
// arriving.
using SendFunc = std::function<errors::Result<int>()>;

// Sees every attempt of every request (retries included) and decides how to send it.
class Middleware {
 public:
  virtual ~Middleware() = default;
  virtual errors::Result<int> RoundTrip(const RequestLine& req, const SendFunc& next) = 0;
};

// Answers of HEAD and GET.
struct ObjectInfo {
  std::optional<int64_t> ContentLength;
  std::optional<std::chrono::system_clock::time_point> LastModified;
  std::string ETag;
  // User metadata: the x-amz-meta-* headers, by lower-case name without the prefix.
  std::map<std::string, std::string> Metadata;
};

struct ListedObject {
  std::string Key;
  int64_t Size = 0;
  // As the store gives them: the entity tag with its quotes, the time as ISO 8601 text.
  std::string ETag;
  std::string LastModified;
};

struct ListPage {
  std::vector<ListedObject> Contents;
  // With a delimiter: the distinct key beginnings up to and including it.
  std::vector<std::string> CommonPrefixes;
  bool IsTruncated = false;
  std::string NextContinuationToken;
};

// The most keys one multi-object delete request may name.
inline constexpr size_t kMaxDeleteKeys = 1000;

// A key that a multi-object delete could not remove, as the store reported it.
struct DeleteFailure {
  std::string Key;
  std::string Code;
  std::string Message;
};

struct CompletedPart {
  int PartNumber = 0;
  std::string ETag;
};

// One rule of a bucket lifecycle configuration: its ID and its XML element, kept whole so that
// rules written by others go back unchanged.
struct LifecycleRule {
  std::string ID;
  std::string XML;  // "<Rule>...</Rule>"
};

struct ClientOptions {
  bool UsePathStyle = false;
  bool SkipTLSVerification = false;
  // Attempts of a request that can be repeated (first one included).
  int MaxAttempts = 3;
  // Wait before the second attempt; doubled for each further one.
  std::chrono::milliseconds RetryBackoff{100};
  // Called with one line per request attempt and retry when set.
  std::function<void(const std::string&)> Log;
  // Wraps the sending of every attempt when set.
  std::shared_ptr<Middleware> Transport;
};

// Receives a GET body as it arrives; an error stops the transfer.
using Sink = std::function<errors::Error(const char* data, size_t n)>;

class Client {
 public:
  Client(Config config, ClientOptions options);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  errors::Result<ObjectInfo> HeadObject(const context::Context& ctx, const std::string& bucket,
                                        const std::string& key);
  // Streams the object, or the bytes first..last (inclusive) of it, into sink.
  errors::Result<ObjectInfo> GetObject(const context::Context& ctx, const std::string& bucket,
                                       const std::string& key, const Sink& sink,
                                       std::optional<std::pair<int64_t, int64_t>> range = {});
  // The whole object as a string; for small objects only.
  errors::Result<std::string> GetObjectString(const context::Context& ctx,
                                              const std::string& bucket, const std::string& key);
  errors::Error PutObject(const context::Context& ctx, const std::string& bucket,
                          const std::string& key, std::string_view body,
                          const std::string& content_type = "application/octet-stream",
                          const std::map<std::string, std::string>& metadata = {});
  // Deleting a missing object succeeds.
  errors::Error DeleteObject(const context::Context& ctx, const std::string& bucket,
                             const std::string& key);
  // Deletes the keys in requests of at most kMaxDeleteKeys each, one after another; missing
  // objects delete fine. The first key the store could not delete fails the call (the other
  // keys of its request are deleted or not as the store answered).
  errors::Error DeleteObjects(const context::Context& ctx, const std::string& bucket,
                              const std::vector<std::string>& keys);
  // One page of the keys under prefix, in key order; token continues a truncated page. With a
  // delimiter, keys that hold it after the prefix are rolled up into CommonPrefixes.
  errors::Result<ListPage> ListObjectsV2(const context::Context& ctx, const std::string& bucket,
                                         const std::string& prefix, const std::string& token = "",
                                         const std::string& delimiter = "");
  // Every key under prefix, following continuation tokens.
  errors::Result<std::vector<ListedObject>> ListAll(const context::Context& ctx,
                                                    const std::string& bucket,
                                                    const std::string& prefix);
  // Every distinct key beginning under prefix up to and including delimiter ("dir/a/", "dir/b/"
  // for the prefix "dir/" and the delimiter "/"), following continuation tokens.
  errors::Result<std::vector<std::string>> ListCommonPrefixes(const context::Context& ctx,
                                                              const std::string& bucket,
                                                              const std::string& prefix,
                                                              const std::string& delimiter);

  errors::Error HeadBucket(const context::Context& ctx, const std::string& bucket);
  errors::Error CreateBucket(const context::Context& ctx, const std::string& bucket);

  // The rules of the bucket's lifecycle configuration; an s3::Error with status 404 when the
  // bucket has none.
  errors::Result<std::vector<LifecycleRule>> GetBucketLifecycle(const context::Context& ctx,
                                                                const std::string& bucket);
  errors::Error PutBucketLifecycle(const context::Context& ctx, const std::string& bucket,
                                   const std::vector<LifecycleRule>& rules);
  errors::Error DeleteBucketLifecycle(const context::Context& ctx, const std::string& bucket);

  // Multipart uploads: Create answers the upload id; UploadPart the part's ETag.
  errors::Result<std::string> CreateMultipartUpload(
      const context::Context& ctx, const std::string& bucket, const std::string& key,
      const std::string& content_type = "application/octet-stream");
  errors::Result<std::string> UploadPart(const context::Context& ctx, const std::string& bucket,
                                         const std::string& key, const std::string& upload_id,
                                         int part_number, std::string_view body);
  errors::Error CompleteMultipartUpload(const context::Context& ctx, const std::string& bucket,
                                        const std::string& key, const std::string& upload_id,
                                        const std::vector<CompletedPart>& parts);
  errors::Error AbortMultipartUpload(const context::Context& ctx, const std::string& bucket,
                                     const std::string& key, const std::string& upload_id);

  struct request;
  struct response;

 private:
  errors::Result<response> do_(const context::Context& ctx, const request& req);
  errors::Result<response> attempt(const context::Context& ctx, const request& req,
                                   const std::string& url, const RequestLine& line);

  struct pool;
  Config config_;
  ClientOptions options_;
  std::unique_ptr<pool> pool_;
};

}  // namespace s3
