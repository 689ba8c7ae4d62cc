#include "registry/registry_logic/registry_logic.h"

#include <gtest/gtest.h>

#include "registry/registry_logic/fixture.h"

namespace registry_logic::testing {
namespace {

TEST(InitTest, RefusesBackendsItCannotBuild) {
  EXPECT_EQ(Init({.BackendType = "tape", .Disk = {}}).error().Message(),
            "unsupported backend type tape");
  EXPECT_EQ(Init({.BackendType = "s3", .Disk = {}}).error().Message(),
            "S3: the S3 backend is not supported yet");
}

TEST_F(LogicTest, OneMutexPerKeyAndLogic) {
  EXPECT_EQ(&logic_->GetLock("abc"), &logic_->GetLock("abc"));
  EXPECT_NE(&logic_->GetLock("abc"), &logic_->GetLock("abd"));
  std::unique_ptr<RegistryLogic> first = std::move(logic_);
  Install("disk", backend_);
  EXPECT_NE(&first->GetLock("abc"), &logic_->GetLock("abc"));
}

}  // namespace
}  // namespace registry_logic::testing
