// S3 stores over a fresh bucket of the test run's RADOS Gateway.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "internal/backend/s3/backend.h"
#include "testutil/s3_env.h"

namespace internal::backend::s3::testing {

// Settings for a fresh bucket with path-style addressing (the gateway listens on an address).
inline Config TestConfig(const std::string& what) {
  Config c;
  c.Bucket = s3test::UniqueBucket(what);
  c.UsePathStyle = true;
  return c;
}

struct S3Stores {
  std::shared_ptr<Backend> backend;
  std::shared_ptr<VMBackend> vms;
  std::shared_ptr<ImageBackend> images;
  std::shared_ptr<ImageBackend> stateFiles;
};

// Builds the backend over config; fails the test when it cannot.
inline S3Stores MakeS3Stores(const Config& config) {
  s3test::LoadEnv();
  S3Stores s;
  auto backend = NewBackend(&config);
  EXPECT_TRUE(backend.has_value()) << backend.error().Message();
  if (!backend) return s;
  s.backend = std::move(*backend);
  s.vms = s.backend->NewVMsBackend(context::Background());
  s.images = s.backend->NewImageBackend(config.ImagesDir);
  s.stateFiles = s.backend->NewImageBackend(config.StateFilesDir);
  return s;
}

}  // namespace internal::backend::s3::testing
