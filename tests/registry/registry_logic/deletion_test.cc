/*
 * Tests how reverting versions and deleting templates remove version directories, shared images
 * and state files in the disk store. SetUp pushes five versions of one template and one version of
 * a second template that lists some of the same files. Each test then checks that a file survives
 * while a remaining version, another template or a running upload still lists it. Two helpers list
 * what is left in a store directory and check that every version the logic reports still has its
 * images. Some tests wrap the backend with the fixture's fault-injecting wrappers, then reinstall
 * the plain backend to check that a retry or CompleteDeletions finishes what the failed pass left.
 */
#include <gtest/gtest.h>

#include "fixture.h"
#include "registry/backend/disk/disk_provider.h"
#include "registry/storage/digest.h"

namespace registry_logic::testing {
namespace {

class DeletionTest : public LogicTest {
 protected:
  // Template "abc" with versions 0..4 tagged v0..v4; "other" shares some images.
  //   version:  0       1          2       3          4
  //   images:   a.img   a.img,b    c.img   b,d.img    d.img,e.img
  //   states:   s0      -          -       s3         s4
  //   other:    e.img and state s4
  void SetUp() override {
    LogicTest::SetUp();
    // An empty content refers to a file an earlier push already stored, so b.img, d.img and e.img
    // are shared between versions rather than written again; the versions get numbers 0 to 4 in
    // push order.
    const std::vector<Push> pushes = {
        {.tag = "v0", .images = {{"a.img", "a"}}, .stateFiles = {{"s0", "0"}}},
        {.tag = "v1", .images = {{"a.img", ""}, {"b.img", "bb"}}},
        {.tag = "v2", .images = {{"c.img", "ccc"}}},
        {.tag = "v3", .images = {{"b.img", ""}, {"d.img", "dddd"}}, .stateFiles = {{"s3", "3"}}},
        {.tag = "v4", .images = {{"d.img", ""}, {"e.img", "e"}}, .stateFiles = {{"s4", "4"}}},
    };
    for (const Push& push : pushes) ASSERT_FALSE(DoPush("abc", push));
    // "other" lists e.img and s4 by reference only, so deleting every version of abc must still
    // leave those two files.
    ASSERT_FALSE(
        DoPush("other", {.tag = "x", .images = {{"e.img", ""}}, .stateFiles = {{"s4", ""}}}));
  }

  // Gives the sorted names directly under dir. Under vm_dir only subdirectories count, so a
  // template directory yields just its version directories, and the store's digest directory is
  // skipped everywhere.
  std::vector<std::string> Remaining(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(Path(dir))) {
      if (dir.starts_with("vm_dir") && !entry.is_directory()) continue;
      if (entry.path().filename() == storage::kDigestDirName) continue;  // the store's records
      names.push_back(entry.path().filename().string());
    }
    // Sorting makes the comparisons independent of the order the directory iterator returns
    // entries in.
    std::ranges::sort(names);
    return names;
  }

  // Every version listed for id has its tag and its lists, and every image it lists exists.
  void ExpectWhole(const std::string& id, const std::vector<std::string>& tags) {
    // Reads through the logic rather than the disk, so the check covers what callers see; tags are
    // compared in the order of the Versions list.
    auto vm = logic_->GetVm(ctx_, id);
    ASSERT_TRUE(vm.has_value()) << vm.error().Message();
    std::vector<std::string> got;
    for (const VmVersion& version : (*vm)->Versions) {
      got.push_back(version.Tag);
      for (const std::string& image : version.Images) {
        EXPECT_TRUE(Exists("images_dir/" + image)) << id << " " << version.Tag << " " << image;
      }
    }
    EXPECT_EQ(got, tags);
  }
};

TEST_F(DeletionTest, RevertKeepsFilesThatRemainingVersionsOrOtherTemplatesList) {
  struct Case {
    std::string name;
    std::string tag;
    int64_t number;
    std::vector<std::string> versions, images, states;
  };
  // Worked case "number 2": versions 2, 3 and 4 go. c.img goes, being listed only by 2, and d.img
  // goes, being listed only by 3 and 4. b.img stays for version 1 and e.img stays for other. s3
  // goes while s4 stays for other.
  const std::vector<Case> cases = {
      {"number 2 cuts 2, 3 and 4", "", 2, {"0", "1"}, {"a.img", "b.img", "e.img"}, {"s0", "s4"}},
      {"tag v3 cuts 3 and 4",
       "v3",
       kNoNumber,
       {"0", "1", "2"},
       {"a.img", "b.img", "c.img", "e.img"},
       {"s0", "s4"}},
      {"neither cuts only the last",
       "",
       kNoNumber,
       {"0", "1", "2", "3"},
       {"a.img", "b.img", "c.img", "d.img", "e.img"},
       {"s0", "s3", "s4"}},
      {"number 0 cuts everything", "", 0, {}, {"e.img"}, {"s4"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // SetUp re-creates the temporary directory and the logic, so each case starts from the full
    // five versions and not from what the previous case left.
    TearDown();
    SetUp();
    // A number removes that version and every later one, a tag does the same from the first
    // version carrying it, and neither removes only the last version.
    ASSERT_FALSE(logic_->DeleteVersion(ctx_, "abc", c.tag, c.number));
    EXPECT_EQ(Remaining("vm_dir/abc"), c.versions);
    EXPECT_EQ(Remaining("images_dir"), c.images);
    EXPECT_EQ(Remaining("state_file_dir"), c.states);
  }
}

TEST_F(DeletionTest, RevertOfUnknownSelectionDeletesNothing) {
  errors::Error by_tag = logic_->DeleteVersion(ctx_, "abc", "nope", kNoNumber);
  ASSERT_TRUE(errors::As<VMVersionDoesNotExist>(by_tag));
  // The texts are checked word for word, including the space before the comma in the tag form.
  EXPECT_EQ(by_tag.Message(), "Did not find any versions with tag nope ,for VM abc");
  errors::Error by_number = logic_->DeleteVersion(ctx_, "abc", "", 9);
  ASSERT_TRUE(errors::As<VMVersionDoesNotExist>(by_number));
  EXPECT_EQ(by_number.Message(), "Did not find any versions with version number 9 for VM abc");
  // Five entries in each directory show that neither failed selection removed anything.
  EXPECT_EQ(Remaining("vm_dir/abc").size(), 5u);
  EXPECT_EQ(Remaining("images_dir").size(), 5u);

  // A missing template surfaces as the store's NotFoundError, while an id containing a path
  // separator fails as an invalid id.
  EXPECT_TRUE(errors::As<storage::NotFoundError>(logic_->DeleteVersion(ctx_, "ghost", "", 0)));
  EXPECT_TRUE(errors::As<InvalidVmIdError>(logic_->DeleteVersion(ctx_, "../abc", "", 0)));
}

TEST_F(DeletionTest, RevertEmptiesTheCache) {
  auto before = logic_->GetVm(ctx_, "abc");
  ASSERT_TRUE(before.has_value()) << before.error().Message();
  // before was read ahead of this revert, so seeing four versions afterwards shows the revert
  // dropped the cached template instead of serving the old one.
  ASSERT_FALSE(logic_->DeleteVersion(ctx_, "abc", "", kNoNumber));
  auto after = logic_->GetVm(ctx_, "abc");
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ((*before)->Versions.size(), 5u);
  EXPECT_EQ((*after)->Versions.size(), 4u);
}

TEST_F(DeletionTest, DeletingATemplateKeepsWhatOtherTemplatesList) {
  // Everything abc lists goes except e.img and s4, which other still lists; a second delete of abc
  // then reports VmNotFoundError.
  ASSERT_FALSE(logic_->DeleteVmAndFiles(ctx_, "abc"));
  EXPECT_FALSE(Exists("vm_dir/abc"));
  EXPECT_EQ(Remaining("images_dir"), std::vector<std::string>{"e.img"});
  EXPECT_EQ(Remaining("state_file_dir"), std::vector<std::string>{"s4"});

  EXPECT_TRUE(errors::As<VmNotFoundError>(logic_->DeleteVmAndFiles(ctx_, "abc")));
  ASSERT_FALSE(logic_->DeleteVmAndFiles(ctx_, "other"));
  EXPECT_TRUE(Remaining("images_dir").empty());
}

TEST_F(DeletionTest, FilesListedByARunningUploadAreKept) {
  // The running upload of other lists c.img in its images file, so deleting abc must keep c.img
  // although no committed version lists it; the length 6 covers the name and its newline.
  auto upload = StartUpload("other");
  auto list = upload->OpenFileForWriting(ctx_, "images");
  ASSERT_TRUE(list.has_value());
  ASSERT_FALSE((*list)->Write("c.img\n", 6));
  ASSERT_FALSE((*list)->Close());
  ASSERT_FALSE(logic_->DeleteVmAndFiles(ctx_, "abc"));
  EXPECT_EQ(Remaining("images_dir"), (std::vector<std::string>{"c.img", "e.img"}));
}

TEST_F(DeletionTest, UploadAbandonedBeforeItsListsDoesNotBlockRevertOrDeletion) {
  // After the revert of version 4, the five entries are versions 0 to 3 plus this upload's
  // directory, which the revert leaves alone.
  StartUpload("abc");  // 5.upload, nothing listed
  ASSERT_FALSE(logic_->DeleteVersion(ctx_, "abc", "", kNoNumber));
  EXPECT_EQ(Remaining("vm_dir/abc").size(), 5u);
  StartUpload("abc");
  ASSERT_FALSE(logic_->DeleteVmAndFiles(ctx_, "abc"));
  EXPECT_EQ(Remaining("images_dir"), std::vector<std::string>{"e.img"});
}

TEST_F(DeletionTest, RevertThatCannotRetireOneVersionLeavesTheRestWholeAndIsFinishedByARetry) {
  // Taking version 2 out of sight fails; the revert from 1 works from the top, so it removes 4 and
  // 3 and then stops at 2.
  Install("disk", std::make_shared<FaultyBackend>(backend_, Faults{.failRetireVersion = 2}));
  errors::Error err = logic_->DeleteVersion(ctx_, "abc", "", 1);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "failed to delete version 2 on vmid abc: permission denied");
  // 4 and 3 are gone with their own files; 0 to 2 are whole and numbered without gaps.
  logic_->InvalidateCache();
  ExpectWhole("abc", {"v0", "v1", "v2"});
  EXPECT_EQ(Remaining("vm_dir/abc"), (std::vector<std::string>{"0", "1", "2"}));
  // d.img went with versions 3 and 4, and e.img stays for other.
  EXPECT_EQ(Remaining("images_dir"),
            (std::vector<std::string>{"a.img", "b.img", "c.img", "e.img"}));

  Install("disk", backend_);
  // With the plain backend the same request removes versions 1 and 2, taking b.img and c.img with
  // them.
  ASSERT_FALSE(logic_->DeleteVersion(ctx_, "abc", "", 1));
  ExpectWhole("abc", {"v0"});
  EXPECT_EQ(Remaining("images_dir"), (std::vector<std::string>{"a.img", "e.img"}));
}

TEST_F(DeletionTest, SharedFileThatCannotBeDeletedIsReleasedByTheNextPass) {
  auto images = std::make_shared<UndeletableFile>(backend_->ImgBackend(), "c.img");
  Install("disk", backend_, images);
  // The delete still succeeds for the caller although c.img cannot be removed.
  ASSERT_FALSE(logic_->DeleteVmAndFiles(ctx_, "abc"));
  EXPECT_FALSE(Exists("vm_dir/abc"));
  EXPECT_EQ(Remaining("images_dir"), (std::vector<std::string>{"c.img", "e.img"}));
  // The retired template is kept, out of sight, until its files are released.
  EXPECT_EQ(Remaining("vm_dir").size(), 2u);
  auto listed = logic_->ListVms(ctx_);
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ((*listed)->size(), 1u);
  ExpectWhole("other", {"x"});

  // Once deletion of c.img works, CompleteDeletions removes it together with the retired template
  // directory.
  images->healed = true;
  ASSERT_FALSE(logic_->CompleteDeletions(ctx_));
  EXPECT_EQ(Remaining("images_dir"), std::vector<std::string>{"e.img"});
  EXPECT_EQ(Remaining("vm_dir"), std::vector<std::string>{"other"});
}

TEST_F(DeletionTest, DeletionsLeftByACrashAreFinishedAtStartUp) {
  // A crash right after the template and one version of another left sight.
  ASSERT_FALSE(backend_->Retire(ctx_, "abc"));
  auto other = backend_->Get(ctx_, "other");
  ASSERT_TRUE(other.has_value());
  // This push makes version 1 of other, whose only listed image f.img must go once that version is
  // retired.
  ASSERT_FALSE(DoPush("other", {.tag = "y", .images = {{"f.img", "f"}}}));
  ASSERT_FALSE((*other)->RetireVersion(ctx_, 1));
  std::filesystem::create_directories(
      Path("vm_dir/" + std::string(disk::kRemovingPrefix) + "1-2-3/0"));  // an earlier removal
  Install("disk", backend_);                                              // the next process
  // One pass finishes all three: abc's files except e.img and s4, version 1 of other with f.img,
  // and the directory carrying the removing prefix.
  ASSERT_FALSE(logic_->CompleteDeletions(ctx_));
  EXPECT_EQ(Remaining("vm_dir"), std::vector<std::string>{"other"});
  EXPECT_EQ(Remaining("vm_dir/other"), std::vector<std::string>{"0"});
  EXPECT_EQ(Remaining("images_dir"), std::vector<std::string>{"e.img"});
  EXPECT_EQ(Remaining("state_file_dir"), std::vector<std::string>{"s4"});
}

TEST_F(DeletionTest, RevertAndDeleteRefuseWhileAPushOfTheTemplateRuns) {
  auto builder = logic_->NewVersionBuilder();
  // InitVersion registers a running push of abc, so both delete and revert are refused until
  // Finish ends it.
  ASSERT_FALSE((*builder)->InitVersion(ctx_, "abc", "v5", "amd64", 5s));
  EXPECT_TRUE(errors::As<VersionUploadInProgressError>(logic_->DeleteVmAndFiles(ctx_, "abc")));
  EXPECT_TRUE(errors::As<VersionUploadInProgressError>(logic_->DeleteVersion(ctx_, "abc", "", 0)));
  StringReader config("name: abc\n");
  ASSERT_TRUE((*builder)->WriteVmFile(ctx_, {"abc.yaml", &config}));
  ASSERT_FALSE((*builder)->Finish(ctx_, {}));
  // After Finish the template deletes normally.
  EXPECT_FALSE(logic_->DeleteVmAndFiles(ctx_, "abc"));
}

}  // namespace
}  // namespace registry_logic::testing
