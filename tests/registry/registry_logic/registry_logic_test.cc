#include "registry/registry_logic/registry_logic.h"

#include <gtest/gtest.h>

namespace registry_logic {
namespace {

TEST(InitTest, RefusesBackendsItCannotBuild) {
  EXPECT_EQ(Init({.BackendType = "tape", .Disk = {}}).Message(), "unsupported backend type tape");
  EXPECT_EQ(Init({.BackendType = "s3", .Disk = {}}).Message(),
            "S3: the S3 backend is not supported yet");
}

TEST(GetLockTest, OneMutexPerKey) {
  EXPECT_EQ(&GetLock("abc"), &GetLock("abc"));
  EXPECT_NE(&GetLock("abc"), &GetLock("abd"));
}

}  // namespace
}  // namespace registry_logic
