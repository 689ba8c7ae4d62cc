/*
 * Tests the S3 VM backend directly over a bucket of its own: templates, their numbered versions,
 * uploads that only become plain versions on commit, retiring, reading again what another process
 * changed, listing past a page, and the text of errors. SetUp builds the stores once per test, and
 * Push either finds or creates a template and then commits versions that each hold only a config
 * naming the template by its id. Numbers reads the version numbers a template lists at that
 * moment. Some tests write objects straight into the store under "vm_dir/<id>/<number>/" to set up
 * states that the backend's own calls do not make.
 */
#include "internal/backend/s3/vm.h"

#include <gtest/gtest.h>

#include "registry/registry_logic/registry_logic.h"
#include "s3_fixture.h"
#include "testutil/push.h"

namespace internal::backend::s3 {
namespace {

class VMTest : public ::testing::Test {
 protected:
  void SetUp() override {
    s = testing::MakeS3Stores(testing::TestConfig("vm"));
    // MakeS3Stores returns empty stores when the backend cannot be built. A fatal failure here
    // keeps the test body from running on a null vms.
    ASSERT_TRUE(s.vms);
  }

  // Push reuses a template that Get finds, so repeated calls add versions after those already
  // there. With versions 0 it only makes sure the template exists.
  std::shared_ptr<storage::VM> Push(const std::string& id, int versions) {
    auto vm = s.vms->Get(ctx, id);
    if (!vm) vm = s.vms->Create(ctx, id, "amd64");
    for (int i = 0; i < versions; ++i) {
      auto up = (*vm)->NewVersion(ctx);
      EXPECT_TRUE(up.has_value());
      auto w = (*up)->OpenFileForWriting(ctx, id + ".yaml");
      std::string config = "name: " + id + "\n";
      // Write, Close and Commit each answer an error that is false when nothing failed, so
      // EXPECT_FALSE checks for success.
      EXPECT_FALSE((*w)->Write(config.data(), config.size()));
      EXPECT_FALSE((*w)->Close());
      // Until Commit the new version is listed but still uploading, as the second test shows.
      EXPECT_FALSE((*up)->Commit(ctx));
    }
    return *vm;
  }

  // Versions is read afresh on each call and dereferenced without a check, so a failed listing
  // would crash the test instead of failing it.
  std::vector<int64_t> Numbers(storage::VM& vm) {
    std::vector<int64_t> out;
    auto versions = vm.Versions(ctx);
    for (auto& v : *versions) out.push_back(v->Number());
    return out;
  }

  context::Context ctx;
  testing::S3Stores s;
};

// "abc" begins "abcd", so a look-up that matched keys by the bare id would mix the two. Listing,
// deleting and naming must each reach one template only.
TEST_F(VMTest, TemplatesWhoseIdsShareABeginningStayApart) {
  auto abc = Push("abc", 2);
  auto abcd = Push("abcd", 1);
  EXPECT_EQ(Numbers(*abc), (std::vector<int64_t>{0, 1}));
  EXPECT_EQ(Numbers(*abcd), (std::vector<int64_t>{0}));
  ASSERT_FALSE(s.vms->Delete(ctx, "abc"));
  EXPECT_FALSE(s.vms->Get(ctx, "abc").has_value());
  EXPECT_EQ(Numbers(**s.vms->Get(ctx, "abcd")), (std::vector<int64_t>{0}));
  EXPECT_EQ(*(*s.vms->Get(ctx, "abcd"))->Name(ctx), "abcd");
}

TEST_F(VMTest, NewVersionFollowsTheLastAndStaysAnUploadUntilCommit) {
  auto vm = Push("t", 2);
  // After versions 0 and 1, NewVersion takes number 2 and is listed at once, flagged as uploading.
  auto up = vm->NewVersion(ctx);
  ASSERT_TRUE(up.has_value());
  auto versions = *vm->Versions(ctx);
  ASSERT_EQ(versions.size(), 3u);
  EXPECT_EQ(versions[2]->Number(), 2);
  EXPECT_TRUE(*versions[2]->IsUploading(ctx));
  ASSERT_FALSE((*up)->Commit(ctx));
  // versions[2] was read before the commit, yet it now answers false. The flag is asked again
  // rather than fixed when the list was read.
  EXPECT_FALSE(*versions[2]->IsUploading(ctx));
}

// What one process has read and keeps is never answered once another process sharing the bucket
// changed the object: a tag rewritten with content of the same length, a configuration, a pull
// time.
TEST_F(VMTest, ObjectsChangedByAnotherProcessAreReadAgain) {
  // TestConfig alone would give a fresh bucket. Copying the first stores' bucket makes "other" a
  // second process over the same objects.
  Config config = testing::TestConfig("vm");
  config.Bucket = s.vms->Conf().Bucket;
  testing::S3Stores other = testing::MakeS3Stores(config);
  ASSERT_TRUE(other.vms);
  const storage::Time pulled{std::chrono::seconds(1'700'000'000)};
  auto vm = Push("t", 1);
  auto up = *vm->NewVersion(ctx);
  ASSERT_FALSE(up->SetTag(ctx, "aa"));
  ASSERT_FALSE((*up->OpenFileForWriting(ctx, "t.yaml"))->Close());
  ASSERT_FALSE(up->Commit(ctx));
  // change writes version 1's tag and config straight into the store, and sets its pull time
  // through the first stores to the base time plus seconds.
  auto change = [&](const std::string& tag, const std::string& description, int seconds) {
    ASSERT_FALSE(s.vms->Store().Write(ctx, "vm_dir/t/1/tag", tag));
    ASSERT_FALSE(s.vms->Store().Write(ctx, "vm_dir/t/1/t.yaml", "description: " + description));
    auto v = (*(*s.vms->Get(ctx, "t"))->Versions(ctx))[1];
    ASSERT_FALSE(v->SetLastPull(ctx, pulled + std::chrono::seconds(seconds)));
  };
  // read goes through "other" only. What it answers after the second change must come from the
  // store, not from what it kept after the first read.
  auto read = [&] {
    auto v = (*other.vms->Get(ctx, "t"))->Versions(ctx)->at(1);
    return std::tuple(*v->Tag(ctx), *v->GetDescription(ctx), *v->GetLastPull(ctx));
  };

  change("aa", "old", 0);
  EXPECT_EQ(read(), std::tuple("aa", "old", 1'700'000'000));
  change("bb", "new", 5);
  // The second round expects 1,700,000,000 + 5 = 1,700,000,005 and the new tag and description.
  EXPECT_EQ(read(), std::tuple("bb", "new", 1'700'000'005));
}

TEST_F(VMTest, ATemplateWithMoreThanAThousandObjectsIsListedCompletely) {
  auto vm = Push("many", 0);
  // 12 versions of 90 files each: 1,080 objects under the template, more than one page.
  const int kVersions = 12, kFiles = 90;
  for (int v = 0; v < kVersions; ++v) {
    auto up = *vm->NewVersion(ctx);
    for (int f = 0; f < kFiles; ++f) {
      auto w = *up->OpenFileForWriting(ctx, "f" + std::to_string(f));
      // Closing without a write leaves an empty object. Only the number of objects matters for the
      // listing.
      ASSERT_FALSE(w->Close());
    }
    ASSERT_FALSE(up->Commit(ctx));
  }
  std::vector<int64_t> want;
  for (int v = 0; v < kVersions; ++v) want.push_back(v);
  EXPECT_EQ(Numbers(*vm), want);  // each once, in numeric order (10 and 11 after 9)
  // However many pages the template's objects take, the template list still holds it exactly once.
  auto listed = *s.vms->List(ctx);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]->ID(), "many");
}

TEST_F(VMTest, NameIsReadOnceAndForgottenWhenANewVersionIsCommitted) {
  auto vm = Push("n", 1);
  EXPECT_EQ(*vm->Name(ctx), "n");
  auto up = *vm->NewVersion(ctx);
  auto w = *up->OpenFileForWriting(ctx, "n.yaml");
  std::string config = "name: renamed\n";
  ASSERT_FALSE(w->Write(config.data(), config.size()));
  ASSERT_FALSE(w->Close());
  EXPECT_EQ(*vm->Name(ctx), "n");  // the upload does not name the template
  ASSERT_FALSE(up->Commit(ctx));
  // The commit drops the kept name, so the next Name reads the new config's "renamed".
  EXPECT_EQ(*vm->Name(ctx), "renamed");
}

TEST_F(VMTest, RetiredVersionLeavesSightAndItsNumberIsReused) {
  auto vm = Push("r", 2);
  auto v1 = *vm->GetVersionByNumber(ctx, 1);
  auto up = *vm->NewVersion(ctx);  // 2, in progress
  // Rolling back upload 2 means only 0 and 1 are present when 1 is retired.
  ASSERT_FALSE(up->Rollback(ctx));
  ASSERT_FALSE(vm->RetireVersion(ctx, 1));
  EXPECT_EQ(Numbers(*vm), (std::vector<int64_t>{0}));
  auto retired = *s.vms->ListRetired(ctx);
  ASSERT_EQ(retired.size(), 1u);
  // The record lists no images because Push's versions hold a config only.
  EXPECT_EQ(*retired[0]->GetImages(ctx), std::vector<std::string>{});
  ASSERT_FALSE(retired[0]->Purge(ctx));
  EXPECT_TRUE(s.vms->ListRetired(ctx)->empty());

  // Leftovers of a retired version that were not removed give way to the next upload, which
  // looks the template up afresh (as a push does under the template's lock).
  ASSERT_FALSE(s.vms->Store().Write(ctx, "vm_dir/r/1/nvram", "old"));
  // The marker keeps number 1 out of Numbers even though the nvram object under it still exists.
  ASSERT_FALSE(s.vms->Store().Mark(ctx, std::string("vm_dir/r/1/") + kRetiredMarker));
  vm = *s.vms->Get(ctx, "r");
  EXPECT_EQ(Numbers(*vm), (std::vector<int64_t>{0}));
  auto next = *vm->NewVersion(ctx);
  ASSERT_FALSE(next->Commit(ctx));
  EXPECT_EQ(Numbers(*vm), (std::vector<int64_t>{0, 1}));
  // The new upload reuses number 1, and its commit leaves no trace of the old nvram.
  EXPECT_FALSE(s.vms->Store().Exists(ctx, "vm_dir/r/1/nvram").value());

  // A retired template leaves sight at once; its id can be used again from scratch.
  ASSERT_FALSE(s.vms->Retire(ctx, "r"));
  EXPECT_FALSE(s.vms->Get(ctx, "r").has_value());
  EXPECT_TRUE(s.vms->List(ctx)->empty());
  // The new template starts with no versions; none of the retired template's versions carry over.
  auto again = *s.vms->Create(ctx, "r", "amd64");
  EXPECT_TRUE(again->Versions(ctx)->empty());
}

TEST_F(VMTest, LastPushIsTheRecordedTimeAndDiskInfoIsUnbounded) {
  auto vm = Push("p", 1);
  auto v = *vm->GetVersionByNumber(ctx, 0);
  // A version whose last push was never set reads 0.
  EXPECT_EQ(*v->GetLastPush(ctx), 0);
  ASSERT_FALSE(v->SetLastPush(ctx, storage::Time(std::chrono::seconds(1234567890))));
  // A time set as 1234567890 whole seconds reads back as the same count.
  EXPECT_EQ(*v->GetLastPush(ctx), 1234567890);
  auto capacity = s.vms->DiskInfo(ctx);
  // The S3 stores report no capacity bound: both total and free are INT64_MAX.
  EXPECT_EQ(capacity.total, INT64_MAX);
  EXPECT_EQ(capacity.free, INT64_MAX);
}

// A missing object is named in its error, also where the registry logic wraps that error.
TEST_F(VMTest, MissingObjectsAreNamedInTheirErrors) {
  auto t1 = Push("t1", 1);
  registry_logic::RegistryLogic logic("s3", s.vms, s.images, s.stateFiles);
  // "noyaml" is pushed with an nvram file and no config, so its config object is absent.
  ASSERT_FALSE(
      testutil::PushVersion(logic, ctx, "noyaml", "", "amd64", {{"vm_files", "nvram", "n"}}));
  auto noyaml = *s.vms->Get(ctx, "noyaml");
  auto v0 = *t1->GetVersionByNumber(ctx, 0);
  // text yields an error's message, or "(no error)" for a success, so an unexpected success fails
  // the comparison readably.
  auto text = [](const auto& result) {
    return result ? std::string("(no error)") : result.error().Message();
  };
  // The same message shows alone from Name and behind a prefix from GetVersion.
  const std::string no_config =
      "failed to read config file for vmId \"noyaml\": "
      "object \"vm_dir/noyaml/0/noyaml.yaml\" doesnt exist";
  const std::pair<std::string, std::string> cases[] = {
      {text(logic.GetVersion(ctx, "t1", "", 9)),
       "could not get images for version number 9: object \"vm_dir/t1/9/images\" doesnt exist"},
      {text(noyaml->Name(ctx)), no_config},
      {text(logic.GetVersion(ctx, "noyaml", "", 0)),
       "could not get description for version number 0: " + no_config},
      {text(v0->GetDownloadPath(ctx, "nvram")), "object \"vm_dir/t1/0/nvram\" doesnt exist"},
      {text(v0->GetSize(ctx)), "object \"vm_dir/t1/0/size.cache\" doesnt exist"},
      {text(s.images->OpenReader(ctx, "none.img")), "object \"images_dir/none.img\" doesnt exist"},
      {text(s.vms->Get(ctx, "nosuch")), "Could not find VM nosuch"},
  };
  // Each pair compares the message got with the one wanted. Object names appear as full keys under
  // vm_dir/ or images_dir/.
  for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace internal::backend::s3
