// The S3 backend: templates, versions, image files and state files as objects in one bucket.
// NewBackend checks the settings, opens (or creates) the bucket and keeps the lifecycle rule that
// lets the store abort abandoned multipart uploads.
#pragma once

#include <memory>

#include "internal/backend/s3/config.h"
#include "internal/backend/s3/image_backend.h"
#include "internal/backend/s3/vm_backend.h"
#include "platform/s3/client.h"

namespace internal::backend::s3 {

// The ID of the lifecycle rule this backend keeps.
inline constexpr char kLifecycleRuleID[] = "DeleteIncompleteMultipartUploads";

class Backend {
 public:
  Backend(std::shared_ptr<::s3::Client> client, Config config)
      : s3Client(std::move(client)), config(std::move(config)) {}

  // The template set, its display-name cache filled.
  std::shared_ptr<VMBackend> NewVMsBackend(const context::Context& ctx) const;
  // The image store and the state-file store.
  std::shared_ptr<ImageBackend> NewImageBackend(const std::string& dir) const;

 private:
  std::shared_ptr<::s3::Client> s3Client;
  Config config;
};

// Validates config (null: "s3 config is nil"), loads the client's standard configuration and
// prepares the bucket, all within 30 seconds.
errors::Result<std::unique_ptr<Backend>> NewBackend(const Config* config);

// Adds the lifecycle rule when days > 0 and none exists (an existing one stays as it is); with
// days <= 0 removes it, keeping the bucket's other rules.
errors::Error ensureLifecycleRule(const context::Context& ctx, ::s3::Client& client,
                                  const std::string& bucket, int32_t days);

}  // namespace internal::backend::s3
