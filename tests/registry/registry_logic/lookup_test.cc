/*
 * Tests the lookup side of the registry logic. The template abc has two committed versions: 0,
 * tagged v1, and 1, tagged v2, which reuses the stored a.img and adds state file s. The tests
 * cover picking a version by tag or number, the cached template record from GetVm, recording pull
 * times, resolving download paths, the checks made before a push, changing a template's arch,
 * filling in missing pull and push times, and refusing ids that would leave the template store. A
 * running upload appears as a "<number>.upload" directory, and the age of its ".progress" file
 * decides whether it still counts as in progress.
 */
#include <gtest/gtest.h>

#include "fixture.h"

namespace registry_logic::testing {
namespace {

class LookupTest : public LogicTest {
 protected:
  void SetUp() override {
    LogicTest::SetUp();
    // a.img is stored with three bytes. v2 sends it with empty content, which refers to the stored
    // file, so v2's size includes those three bytes.
    ASSERT_FALSE(DoPush("abc", {.tag = "v1", .images = {{"a.img", "aaa"}}}));
    ASSERT_FALSE(
        DoPush("abc", {.tag = "v2", .images = {{"a.img", ""}}, .stateFiles = {{"s", "s"}}}));
  }
};

TEST_F(LookupTest, GetVersionSelection) {
  // The upload also carries tag v3, so the cases can show that neither its tag nor its number
  // reaches an uncommitted version.
  ASSERT_FALSE(StartUpload("abc")->SetTag(ctx_, "v3"));  // 2.upload
  struct Case {
    std::string tag;
    int64_t number;
    std::optional<int64_t> want;  // none: NoVmVersionsError
  };
  // kNoNumber means no number was given, and then the tag chooses. An empty or unknown tag gives
  // the latest committed version. A given number overrides the tag, so "v2" with 0 yields version
  // 0. Number 2, the running upload, and number 7, which does not exist, both fail.
  const std::vector<Case> cases = {
      {"", kNoNumber, 1},  // latest committed, not the running upload
      {"v1", kNoNumber, 0},
      {"nope", kNoNumber, 1},  // unknown tag falls back to the latest committed
      {"", 0, 0},
      {"v2", 0, 0},           // the number wins over the tag
      {"", 2, std::nullopt},  // the running upload
      {"", 7, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tag + "/" + std::to_string(c.number));
    auto version = logic_->GetVersion(ctx_, "abc", c.tag, c.number);
    if (c.want) {
      ASSERT_TRUE(version.has_value()) << version.error().Message();
      EXPECT_EQ(version->Number, *c.want);
    } else {
      ASSERT_FALSE(version.has_value());
      // For a number with no committed version, either error type is accepted.
      EXPECT_TRUE(errors::As<NoVmVersionsError>(version.error()) ||
                  errors::As<storage::NotFoundError>(version.error()))
          << version.error().Message();
    }
  }
  // An unknown template fails here with the storage layer's NotFoundError.
  auto missing = logic_->GetVersion(ctx_, "ghost", "", kNoNumber);
  EXPECT_TRUE(errors::As<storage::NotFoundError>(missing.error()));
}

TEST_F(LookupTest, GetVmListsCommittedVersionsAndIsCached) {
  // The upload is left running, to show that it is not listed among the versions.
  StartUpload("abc");
  auto vm = logic_->GetVm(ctx_, "abc");
  ASSERT_TRUE(vm.has_value()) << vm.error().Message();
  // None of the setup pushes gave a name, and the record carries "template".
  EXPECT_EQ((*vm)->Name, "template");
  ASSERT_EQ((*vm)->Versions.size(), 2u);
  EXPECT_EQ((*vm)->Versions[1].Tag, "v2");
  EXPECT_EQ((*vm)->Versions[1].Images, std::vector<std::string>{"a.img"});
  // This is a.img's 3 bytes plus the 1-byte state file s. The template's size is also 4, not the 3
  // + 4 of its two versions added together.
  EXPECT_EQ((*vm)->Versions[1].Size, 3 + 1);
  EXPECT_EQ((*vm)->Size, 3 + 1);

  // The pull time is stored, but GetVm still returns the very same cached object.
  ASSERT_FALSE(logic_->TouchLastPull(ctx_, "abc", "", 0));
  auto again = logic_->GetVm(ctx_, "abc");
  EXPECT_EQ(again->get(), vm->get());  // the cached record, pull time not yet visible

  // GetVm reports an unknown template as VmNotFoundError, unlike GetVersion.
  EXPECT_TRUE(errors::As<VmNotFoundError>(logic_->GetVm(ctx_, "ghost").error()));
  StartUpload("fresh");  // a first push still running has no name yet
  // fresh has only an uncommitted upload, so there is no record to return.
  EXPECT_TRUE(errors::As<VmNotFoundError>(logic_->GetVm(ctx_, "fresh").error()));
}

TEST_F(LookupTest, TouchLastPullRecordsThePulledVersion) {
  // Moving the clock an hour ahead makes the new pull time differ from any time written during the
  // setup pushes.
  Advance(1h);
  const int64_t now = storage::UnixSeconds(Clock());
  // An empty tag touches the latest version, 1, and tag v1 touches version 0. Each is then read
  // back by number to check its pull time.
  for (auto [tag, number, want] : {std::tuple{"", kNoNumber, 1}, std::tuple{"v1", kNoNumber, 0}}) {
    ASSERT_FALSE(logic_->TouchLastPull(ctx_, "abc", tag, number));
    auto version = logic_->GetVersion(ctx_, "abc", "", want);
    EXPECT_EQ(version->LastPull, now) << tag;
  }
  // TouchLastPull returns its error directly, and for an unknown template it is the storage
  // NotFoundError.
  EXPECT_TRUE(errors::As<storage::NotFoundError>(logic_->TouchLastPull(ctx_, "ghost", "", 0)));
}

TEST_F(LookupTest, DownloadPathsResolveThroughTheFileReader) {
  // The arguments are kind, file name, template id and version number. A vm_file resolves inside
  // the version's directory. image_file and state_file resolve in their own stores, without an id
  // or a number.
  auto config = logic_->GetDownloadPath(ctx_, "vm_file", "abc.yaml", "abc", 1);
  ASSERT_TRUE(config.has_value()) << config.error().Message();
  EXPECT_EQ(*config, "vm_dir/abc/1/abc.yaml");
  EXPECT_EQ(*logic_->GetDownloadPath(ctx_, "image_file", "a.img", "", kNoNumber),
            "images_dir/a.img");
  EXPECT_EQ(*logic_->GetDownloadPath(ctx_, "state_file", "s", "", kNoNumber), "state_file_dir/s");

  // The resolved paths are relative to the backend, and they open through the logic's FileReader.
  for (const std::string& path : {*config, std::string("images_dir/a.img")}) {
    auto stream = logic_->FileReader().OpenReader(ctx_, path);
    ASSERT_TRUE(stream.has_value()) << path << ": " << stream.error().Message();
    EXPECT_FALSE((*stream)->Close());
  }

  // A vm file that the version lacks gives NotFoundError. An unknown kind, or an empty name, gives
  // FileNotFoundError.
  EXPECT_TRUE(errors::As<storage::NotFoundError>(
      logic_->GetDownloadPath(ctx_, "vm_file", "missing", "abc", 1).error()));
  EXPECT_TRUE(
      errors::As<FileNotFoundError>(logic_->GetDownloadPath(ctx_, "tar", "a", "", 0).error()));
  EXPECT_TRUE(errors::As<FileNotFoundError>(
      logic_->GetDownloadPath(ctx_, "image_file", "", "", 0).error()));
}

// A running upload with its last heartbeat `age` ago blocks a push check while it is at most two
// heartbeats old.
TEST_F(LookupTest, PushCheckSeesLiveUploadsByHeartbeatAge) {
  // For an existing template, GetPushTarget gives a non-null record.
  auto vm = logic_->GetPushTarget(ctx_, "abc");
  ASSERT_TRUE(vm.has_value() && *vm);
  // This starts upload 2 as "vm_dir/abc/2.upload".
  StartUpload("abc");
  for (auto [age, live] : {std::pair{9s, true}, std::pair{11s, false}}) {
    SCOPED_TRACE(age.count());
    // In both rounds the directory is an hour old, so only the heartbeat file's age decides. With
    // a 5s heartbeat, 9s counts as live and 11s, more than two heartbeats, does not.
    SetModTime("vm_dir/abc/2.upload/.progress", Clock() - age);
    SetModTime("vm_dir/abc/2.upload", Clock() - 1h);
    auto in_progress = logic_->HasVersionUploadInProgress(ctx_, (*vm)->Id, 5s);
    ASSERT_TRUE(in_progress.has_value());
    EXPECT_EQ(*in_progress, live);
    // The push check fails with VersionUploadInProgressError exactly when the upload is live.
    // Otherwise it goes on to its other checks.
    auto check = logic_->CheckVersionCreationRequest(ctx_, vm->get(), "v3", {}, {"a.img"}, 5s);
    EXPECT_EQ(!check.has_value(), live);
    if (live) {
      EXPECT_TRUE(errors::As<VersionUploadInProgressError>(check.error()));
    }
  }
}

TEST_F(LookupTest, PushCheckReportsStoredFilesAndRefusesUsedTags) {
  auto vm = logic_->GetPushTarget(ctx_, "abc");
  ASSERT_TRUE(vm.has_value() && *vm);
  // Tags holds the tags of the committed versions only. The running upload adds nothing, since it
  // has no tag.
  EXPECT_EQ((*vm)->Tags, (std::set<std::string>{"v1", "v2"}));
  // An unknown template yields a null record rather than an error.
  EXPECT_EQ(*logic_->GetPushTarget(ctx_, "ghost"), nullptr);
  auto used = logic_->CheckVersionCreationRequest(ctx_, vm->get(), "v1", {}, {}, 5s);
  ASSERT_FALSE(used.has_value());
  EXPECT_EQ(used.error().Message(), "version with tag v1 already exist for vm abc");

  // A null record stands for a template that does not exist yet, so tag v1 passes there. The
  // existing record is checked with the unused tag v3.
  for (const PushTarget* record : {vm->get(), static_cast<const PushTarget*>(nullptr)}) {
    auto response = logic_->CheckVersionCreationRequest(ctx_, record, record ? "v3" : "v1",
                                                        {"s", "t"}, {"a.img", "b.img"}, 5s);
    ASSERT_TRUE(response.has_value()) << response.error().Message();
    // Each named file maps to whether its store already holds it: a.img and s come from the setup
    // pushes, while b.img and t do not exist. State files are passed before images.
    EXPECT_EQ(json::Marshal(*response),
              "{\"images\":{\"a.img\":true,\"b.img\":false},"
              "\"state_files\":{\"s\":true,\"t\":false}}\n");
  }
}

TEST_F(LookupTest, ChangeTemplateArch) {
  // The record read before the change still shows amd64, and a fresh GetVm shows arm64. The change
  // therefore reaches the next lookup despite the record cache.
  auto before = logic_->GetVm(ctx_, "abc");
  ASSERT_FALSE(logic_->ChangeTemplateArch(ctx_, "abc", "arm64"));
  auto after = logic_->GetVm(ctx_, "abc");
  EXPECT_EQ((*before)->Arch, "amd64");
  EXPECT_EQ((*after)->Arch, "arm64");
  // An unknown template fails with NoSuchTemplate, and no directory is created for it.
  errors::Error missing = logic_->ChangeTemplateArch(ctx_, "ghost", "arm64");
  ASSERT_TRUE(errors::As<NoSuchTemplate>(missing));
  EXPECT_EQ(missing.Message(), "template ghost does not exist");
  EXPECT_FALSE(Exists("vm_dir/ghost"));
}

TEST_F(LookupTest, InitializeLastPullAndPushFillsOnlyMissingTimes) {
  // Version 0 loses its push time, and its directory is dated two days back.
  std::filesystem::remove(Path("vm_dir/abc/0/last_push"));
  SetModTime("vm_dir/abc/0", Clock() - 48h);
  const int64_t pushed = (*logic_->GetVersion(ctx_, "abc", "", 1)).LastPush;
  // The missing push time, and also the pull time, are taken from the directory's modification
  // time. Version 1's push time, which was present, stays as it was.
  ASSERT_FALSE(logic_->InitializeLastPullAndPush(ctx_));
  auto first = logic_->GetVersion(ctx_, "abc", "", 0);
  EXPECT_EQ(first->LastPush, storage::UnixSeconds(Clock() - 48h));
  EXPECT_EQ(first->LastPull, storage::UnixSeconds(Clock() - 48h));
  EXPECT_EQ((*logic_->GetVersion(ctx_, "abc", "", 1)).LastPush, pushed);
}

TEST_F(LookupTest, InitializeLastPullAndPushLeavesDeadUploadsStale) {
  auto vm = logic_->GetVm(ctx_, "abc");
  ASSERT_TRUE(vm.has_value());
  ASSERT_FALSE(StartUpload("abc")->SetTag(ctx_, "v3"));  // a push records its tag first
  SetModTime("vm_dir/abc/2.upload", Clock() - 1h);
  // Start-up filling skips the uncommitted upload, which an hour without a heartbeat leaves stale
  // rather than in progress.
  ASSERT_FALSE(logic_->InitializeLastPullAndPush(ctx_));
  EXPECT_FALSE(Exists("vm_dir/abc/2.upload/last_pull"));
  EXPECT_FALSE(Exists("vm_dir/abc/2.upload/last_push"));
  auto in_progress = logic_->HasVersionUploadInProgress(ctx_, (*vm)->Id, 5s);
  ASSERT_TRUE(in_progress.has_value());
  EXPECT_FALSE(*in_progress);
}

TEST_F(LookupTest, InvalidIdsAreRefusedBeforeStorage) {
  // This id points at images_dir. Every call refuses it with InvalidVmIdError, and the last check
  // shows that DeleteVmAndFiles removed nothing.
  const std::string id = "../images_dir";
  EXPECT_TRUE(errors::As<InvalidVmIdError>(logic_->GetVm(ctx_, id).error()));
  EXPECT_TRUE(errors::As<InvalidVmIdError>(logic_->GetVersion(ctx_, id, "", 0).error()));
  EXPECT_TRUE(errors::As<InvalidVmIdError>(logic_->TouchLastPull(ctx_, id, "", 0)));
  EXPECT_TRUE(errors::As<InvalidVmIdError>(logic_->DeleteVmAndFiles(ctx_, id)));
  EXPECT_TRUE(errors::As<InvalidVmIdError>(logic_->ChangeTemplateArch(ctx_, id, "arm64")));
  EXPECT_TRUE(errors::As<InvalidVmIdError>(
      logic_->GetDownloadPath(ctx_, "vm_file", "a.img", id, 0).error()));
  EXPECT_TRUE(Exists("images_dir/a.img"));
}

}  // namespace
}  // namespace registry_logic::testing
