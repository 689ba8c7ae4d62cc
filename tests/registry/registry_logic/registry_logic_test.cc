/*
 * Tests that Init refuses backends it cannot build, and that a RegistryLogic keeps one mutex per
 * key.
 */
#include "registry/registry_logic/registry_logic.h"

#include <gtest/gtest.h>

#include "registry/registry_logic/fixture.h"

namespace registry_logic::testing {
namespace {

TEST(InitTest, RefusesBackendsItCannotBuild) {
  BackendConfig config;
  config.BackendType = "tape";
  EXPECT_EQ(Init(config).error().Message(), "unsupported backend type tape");
  // The S3 backend's start-up failures come wrapped.
  config.BackendType = "s3";
  // With an empty bucket, the S3 start-up error arrives prefixed with "S3: ".
  config.S3.Bucket = "";
  EXPECT_EQ(Init(config).error().Message(), "S3: bucket name is empty");
}

TEST_F(LogicTest, OneMutexPerKeyAndLogic) {
  // Two calls with the same key return the same mutex, and different keys get different ones.
  EXPECT_EQ(&logic_->GetLock("abc"), &logic_->GetLock("abc"));
  EXPECT_NE(&logic_->GetLock("abc"), &logic_->GetLock("abd"));
  std::unique_ptr<RegistryLogic> first = std::move(logic_);
  // Install builds a new logic over the same backend, and it keeps its own set of mutexes.
  Install("disk", backend_);
  EXPECT_NE(&first->GetLock("abc"), &logic_->GetLock("abc"));
}

}  // namespace
}  // namespace registry_logic::testing
