#include "registry/registry_logic/s3_version_builder.h"

#include <gtest/gtest.h>

#include "registry/registry_logic/registry_logic.h"
#include "s3_fixture.h"
#include "testutil/push.h"

namespace registry_logic {
namespace {

using testutil::PushPart;

class S3VersionBuilderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto config = internal::backend::s3::testing::TestConfig("builder");
    // Small parts, so that a few MiB make a multipart upload.
    config.Uploader.PartSizeBytes = internal::backend::s3::kMinPartSize;
    s = internal::backend::s3::testing::MakeS3Stores(config);
    ASSERT_TRUE(s.vms);
    logic = std::make_unique<RegistryLogic>("s3", s.vms, s.images, s.stateFiles);
  }

  bool Held(const std::string& name) { return s.images->OpenReader(ctx, name).has_value(); }

  context::Context ctx;
  internal::backend::s3::testing::S3Stores s;
  std::unique_ptr<RegistryLogic> logic;
};

TEST_F(S3VersionBuilderTest, PushCommitsAndReusesAHeldImage) {
  ASSERT_FALSE(testutil::PushVersion(*logic, ctx, "t", "v1", "amd64",
                                     {{"vm_files", "t.yaml", "name: T\n"},
                                      {"image_files", "a.img", "aaaa"},
                                      {"state_files", "m.state", "mm"}}));
  ASSERT_FALSE(testutil::PushVersion(*logic, ctx, "t", "v2", "amd64",
                                     {{"vm_files", "t.yaml", "name: T\n"},
                                      {"image_files", "a.img", ""},  // held: not sent again
                                      {"image_files", "b.img", "bb"}}));
  auto version = logic->GetVersion(ctx, "t", "v2", kNoNumber);
  ASSERT_TRUE(version.has_value()) << version.error().Message();
  EXPECT_EQ(version->Images, (std::vector<std::string>{"a.img", "b.img"}));
  EXPECT_EQ(version->Size, 6);  // the held image counts with its stored size
  auto reader = *s.images->OpenReader(ctx, "a.img");
  char buf[8];
  EXPECT_EQ(*reader->Read(buf, sizeof buf), 4u);
  EXPECT_EQ(logic->GetVm(ctx, "t").value()->Name, "T");
}

TEST_F(S3VersionBuilderTest, FailedPushDeletesOnlyTheFilesNothingLists) {
  ASSERT_FALSE(testutil::PushVersion(
      *logic, ctx, "other", "v1", "amd64",
      {{"vm_files", "other.yaml", "name: O\n"}, {"image_files", "shared.img", "s"}}));
  errors::Error err =
      testutil::PushVersion(*logic, ctx, "t", "v1", "amd64",
                            {{"vm_files", "t.yaml", "name: T\n"},
                             {"image_files", "new.img", "nnn"},
                             {"image_files", "shared.img", "s2"},
                             {"state_files", "new.state", "x"},
                             {"vm_files", "tag", "a name the version keeps for itself"}});
  ASSERT_NE(errors::As<VersionUploadError>(err), nullptr) << err.Message();
  EXPECT_FALSE(Held("new.img"));
  EXPECT_FALSE(s.stateFiles->OpenReader(ctx, "new.state").has_value());
  EXPECT_TRUE(Held("shared.img"));
  // The first push of a template that failed leaves no template behind.
  EXPECT_FALSE(s.vms->Get(ctx, "t").has_value());
}

// An image part that breaks off, anywhere before its end, leaves no object under its name: a new
// image stays absent and a replaced one keeps its old bytes, so the check still says so.
TEST_F(S3VersionBuilderTest, ABrokenImagePartLeavesTheStoredImageAsItWas) {
  const size_t part = internal::backend::s3::kMinPartSize;
  const std::string image(2 * part + 1000, 'n');
  ASSERT_FALSE(testutil::PushVersion(
      *logic, ctx, "held", "", "amd64",
      {{"vm_files", "held.yaml", "name: H\n"}, {"image_files", "old.img", "old bytes"}}));
  // Inside the first part, after a part went up, and after every byte but before the part's end.
  for (size_t cut : {size_t(1000), part + 1000, image.size()}) {
    for (const std::string name : {"new.img", "old.img"}) {
      SCOPED_TRACE(name + " cut after " + std::to_string(cut));
      auto builder = *logic->NewVersionBuilder();
      ASSERT_FALSE(builder->InitVersion(ctx, "t", "", "amd64", logic->UploadHeartbeat()));
      testutil::StringReader config("name: T\n");
      ASSERT_TRUE(builder->WriteVmFile(ctx, {"t.yaml", &config}));
      testutil::StringReader broken(image, {.failAfter = cut});
      EXPECT_FALSE(builder->WriteImageFile(ctx, {name, &broken}));
      EXPECT_TRUE(errors::As<VersionUploadError>(builder->Finish(ctx, {})));
      EXPECT_FALSE(Held("new.img"));
      auto old = s.images->OpenReader(ctx, "old.img");
      ASSERT_TRUE(old.has_value());
      char buf[16];
      EXPECT_EQ(std::string(buf, *(*old)->Read(buf, sizeof buf)), "old bytes");
    }
  }
}

}  // namespace
}  // namespace registry_logic
