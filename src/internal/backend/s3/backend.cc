/*
 * Builds the S3-backed template store. NewBackend checks the part size, upload concurrency and
 * download buffer size, then loads the default client configuration and builds a client with a
 * metrics transport. Under one 30-second deadline it makes sure the bucket exists, creating it
 * when HEAD reports not found, and reconciles the lifecycle rule for abandoned multipart uploads.
 * ensureLifecycleRule adds or removes only the rule whose ID is kLifecycleRuleID and writes any
 * other rules back as they were. The Backend holds the client and config and passes them to the VM
 * and image backends it creates.
 */
#include "internal/backend/s3/backend.h"

#include <chrono>
#include <ctime>
#include <iostream>

#include "internal/backend/s3/metrics_middleware.h"
#include "klog/klog.h"
#include "platform/fmt/fmt.h"
#include "platform/s3/config.h"

namespace internal::backend::s3 {

namespace {

using namespace std::chrono_literals;

std::string ruleXML(int32_t days) {
  // The empty filter applies the rule to every object in the bucket. With days 7, incomplete
  // multipart uploads are aborted 7 days after they start, and expired delete markers are removed.
  return fmt::Sprintf(
      "<Rule><ID>%s</ID><Filter></Filter><Status>Enabled</Status>"
      "<Expiration><ExpiredObjectDeleteMarker>true</ExpiredObjectDeleteMarker></Expiration>"
      "<AbortIncompleteMultipartUpload><DaysAfterInitiation>%d</DaysAfterInitiation>"
      "</AbortIncompleteMultipartUpload></Rule>",
      kLifecycleRuleID, days);
}

// The client's request log: standard error, "SDK " and the date and time first.
void logRequest(const std::string& line) {
  time_t now = time(nullptr);
  struct tm local;
  localtime_r(&now, &local);
  char stamp[32];
  strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &local);
  std::cerr << "SDK " << stamp << " " << line << "\n";
}

}  // namespace

errors::Error ensureLifecycleRule(const context::Context& ctx, ::s3::Client& client,
                                  const std::string& bucket, int32_t days) {
  // lifecycleRuleExists: no configuration at all means no rule.
  std::vector<::s3::LifecycleRule> rules;
  // A not-found answer is taken as an empty rule list; any other error ends the call.
  auto current = client.GetBucketLifecycle(ctx, bucket);
  if (current) {
    rules = std::move(*current);
  } else if (!::s3::IsNotFound(current.error())) {
    return current.error();
  }
  auto ours = std::find_if(rules.begin(), rules.end(),
                           [](const auto& r) { return r.ID == kLifecycleRuleID; });
  const bool exists = ours != rules.end();
  // Zero or a negative value asks for the rule to be removed.
  if (days < 1) {
    if (!exists) {
      klog::Infof("S3 lifecycle rule %q to delete incomplete multipart requests not configured",
                  kLifecycleRuleID);
      return {};
    }
    rules.erase(ours);
    // Removing the last rule deletes the whole lifecycle configuration; otherwise the remaining
    // rules are written back.
    errors::Error err = rules.empty() ? client.DeleteBucketLifecycle(ctx, bucket)
                                      : client.PutBucketLifecycle(ctx, bucket, rules);
    if (err) return fmt::Errorf("failed to delete %q lifecycle rule: %s", kLifecycleRuleID, err);
    klog::Infof("S3 lifecycle rule %q to delete incomplete multipart requests has been removed",
                kLifecycleRuleID);
    return {};
  }
  // An existing rule is left untouched even when its days differ: a rule made with 7 stays at 7
  // when the option is now 3.
  if (exists) {
    klog::Infof("S3 lifecycle rule %q to delete incomplete multipart requests exists already",
                kLifecycleRuleID);
    return {};
  }
  // The new rule is appended to the rules read above, so the bucket's other rules are kept.
  rules.push_back({kLifecycleRuleID, ruleXML(days)});
  if (errors::Error err = client.PutBucketLifecycle(ctx, bucket, rules)) {
    return fmt::Errorf("failed to configure %q lifecycle rule: %s", kLifecycleRuleID, err);
  }
  klog::Infof(
      "S3 lifecycle rule %q to delete incomplete multipart requests after %d days has been "
      "created",
      kLifecycleRuleID, days);
  return {};
}

errors::Result<std::unique_ptr<Backend>> NewBackend(const Config* config) {
  if (!config) return std::unexpected(errors::New("s3 config is nil"));
  const Config& c = *config;
  if (c.Bucket.empty()) return std::unexpected(errors::New("bucket name is empty"));
  klog::Infof("S3 bucket: %q", c.Bucket);
  // Both bounds are inclusive; a part size equal to kMinPartSize or kMaxPartSize is accepted.
  if (c.Uploader.PartSizeBytes < kMinPartSize || c.Uploader.PartSizeBytes > kMaxPartSize) {
    return std::unexpected(
        fmt::Errorf("upload part size must be between %d and %d", kMinPartSize, kMaxPartSize));
  }
  klog::Infof("S3 upload part size: %d", c.Uploader.PartSizeBytes);
  // The largest object an upload can hold is the part size times kMaxParts.
  klog::Infof("S3 max object size for upload: %d * 10'000 = %d bytes", c.Uploader.PartSizeBytes,
              c.Uploader.PartSizeBytes * kMaxParts);
  if (c.Uploader.Concurrency < 1) {
    return std::unexpected(errors::New("upload concurrency must be at least 1"));
  }
  klog::Infof("S3 upload concurrency: %d", c.Uploader.Concurrency);
  if (c.Downloader.BufferSize < kMinBufferSize) {
    return std::unexpected(errors::New("download buffer size must be at least 4kb"));
  }
  klog::Infof("S3 download buffer size: %d", c.Downloader.BufferSize);
  klog::Infof("S3 log requests: %t", c.LogRequests);

  auto loaded = ::s3::LoadDefaultConfig();
  if (!loaded) return std::unexpected(fmt::Errorf("failed to load AWS config: %w", loaded.error()));
  ::s3::ClientOptions options;
  options.UsePathStyle = c.UsePathStyle;
  klog::Infof("S3 use path style: %t", c.UsePathStyle);
  options.SkipTLSVerification = c.SkipTLSVerification;
  klog::Infof("S3 skip TLS verification: %t", c.SkipTLSVerification);
  // The request log is attached only with LogRequests.
  if (c.LogRequests) options.Log = logRequest;
  options.Transport = std::make_shared<MetricsMiddleware>();
  auto client = std::make_shared<::s3::Client>(*loaded, std::move(options));

  // The one 30-second deadline covers HEAD, bucket creation and the lifecycle calls together.
  auto [ctx, cancel] = context::WithTimeout(context::Background(), 30s);
  if (errors::Error err = client->HeadBucket(ctx, c.Bucket)) {
    // Only not-found leads to creating the bucket; any other HEAD error, such as a refused
    // permission, fails start-up.
    if (!::s3::IsNotFound(err)) {
      cancel();
      return std::unexpected(fmt::Errorf("failed to open bucket %q: %w", c.Bucket, err));
    }
    if (errors::Error create_err = client->CreateBucket(ctx, c.Bucket)) {
      cancel();
      return std::unexpected(fmt::Errorf("failed to create bucket %q: %w", c.Bucket, create_err));
    }
  }
  errors::Error err =
      ensureLifecycleRule(ctx, *client, c.Bucket, c.AbortIncompleteMultipartUploadDays);
  // cancel is called on every path before returning, releasing the deadline's timer.
  cancel();
  if (err) return std::unexpected(err);
  return std::make_unique<Backend>(client, c);
}

std::shared_ptr<VMBackend> Backend::NewVMsBackend(const context::Context& ctx) const {
  auto vms = std::make_shared<VMBackend>(s3Client, config);
  // The template names are loaded at creation with the caller's ctx.
  vms->populateTemplateNames(ctx);
  return vms;
}

std::shared_ptr<ImageBackend> Backend::NewImageBackend(const std::string& dir) const {
  return std::make_shared<ImageBackend>(s3Client, config.Bucket, dir, config.Uploader,
                                        config.Downloader);
}

}  // namespace internal::backend::s3
