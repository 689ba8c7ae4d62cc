/*
 * Tests VersionBuilder, which carries one push. InitVersion opens "<number>.upload" for a template
 * and keeps its ".progress" heartbeat fresh. WriteVmFile, WriteImageFile and WriteStateFile each
 * take a part and return a bool, and after a failed part no further part is accepted. Finish
 * either commits or rolls back, returning VersionUploadError and removing what the push added.
 * Images and state files pass through a ".upload" temporary in images_dir or state_file_dir, and
 * their names are recorded in the "images" and "state_files" lists of the upload.
 * FaultyBuilderTest wraps the fixture's backend in a FaultyBackend to inject failures, delays and
 * touch callbacks.
 */
#include "registry/registry_logic/version_builder.h"

#include <gtest/gtest.h>

#include <latch>
#include <thread>

#include "fixture.h"
#include "platform/fmt/fmt.h"
#include "registry/storage/digest.h"
#include "testutil/wait.h"

namespace registry_logic::testing {
namespace {

using VersionBuilderTest = LogicTest;

TEST_F(VersionBuilderTest, CommitRecordsFilesListsAndSizeIncludingStoredImages) {
  // base.img is in the store at 1000 bytes before the push. The push sends it empty, which refers
  // to that stored file.
  WriteFile("images_dir/base.img", std::string(1000, 'b'));
  ASSERT_FALSE(DoPush("abc", {.tag = "v1",
                              .images = {{"base.img", ""}, {"new.img", "12345"}},
                              .stateFiles = {{"s.sav", "xy"}}}));

  // After the commit, 0.upload has become 0, the heartbeat and the image's temporary are gone, and
  // base.img keeps its size.
  EXPECT_TRUE(Exists("vm_dir/abc/0/nvram"));
  EXPECT_TRUE(Exists("vm_dir/abc/0/abc.yaml"));
  EXPECT_FALSE(Exists("vm_dir/abc/0.upload"));
  EXPECT_FALSE(Exists("vm_dir/abc/0/.progress"));
  EXPECT_FALSE(Exists("images_dir/new.img.upload"));
  EXPECT_EQ(std::filesystem::file_size(Path("images_dir/base.img")), 1000u);

  auto version = logic_->GetVersion(ctx_, "abc", "", kNoNumber);
  ASSERT_TRUE(version.has_value()) << version.error().Message();
  EXPECT_EQ(version->Tag, "v1");
  EXPECT_EQ(version->Images, (std::vector<std::string>{"base.img", "new.img"}));
  EXPECT_EQ(version->StateFiles, std::vector<std::string>{"s.sav"});
  // The version's size counts the stored base.img (1000), new.img (5) and s.sav (2).
  EXPECT_EQ(version->Size, 1000 + 5 + 2);
  EXPECT_GT(version->LastPush, 0);
}

TEST_F(VersionBuilderTest, CommitForgetsTemplateSizeAndCachedRecords) {
  ASSERT_FALSE(DoPush("abc", {.tag = "v1", .images = {{"a.img", "aaaa"}}}));
  auto first = logic_->GetVm(ctx_, "abc");
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ((*first)->Size, 4);
  // Reading the record leaves size.cache in the template directory. The next commit removes it, so
  // the new size is worked out afresh: 4 + 2 = 6.
  EXPECT_TRUE(Exists("vm_dir/abc/size.cache"));

  ASSERT_FALSE(DoPush("abc", {.tag = "v2", .images = {{"b.img", "bb"}}}));
  EXPECT_FALSE(Exists("vm_dir/abc/size.cache"));
  auto second = logic_->GetVm(ctx_, "abc");
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ((*second)->Versions.size(), 2u);
  EXPECT_EQ((*second)->Size, 6);
}

// Each case breaks one push of a new template; nothing of the template may remain.
TEST_F(VersionBuilderTest, FailedFirstPushLeavesNothingBehind) {
  // write returns the builder's bool. body_error is handed to Finish as the error that ended
  // reading the request body.
  struct Case {
    std::string name;
    std::function<bool(VersionBuilder&, const context::Context&)> write;
    errors::Error body_error = {};
    bool write_ok = false;  // the write itself succeeds; Finish still rolls back
  };
  // write_name(kind, name): a one-byte part of that kind under name.
  auto write_name = [](char kind, std::string name) {
    // 'v' writes a vm file, 'i' an image, and any other kind a state file.
    return [kind, name](VersionBuilder& b, const context::Context& ctx) {
      StringReader reader("x");
      return kind == 'v'   ? b.WriteVmFile(ctx, {name, &reader})
             : kind == 'i' ? b.WriteImageFile(ctx, {name, &reader})
                           : b.WriteStateFile(ctx, {name, &reader});
    };
  };
  // Each case below fails the push. The 249-character image name is one over the limit of 248,
  // which with the seven characters of ".upload" makes 255.
  const std::vector<Case> cases = {
      {"connection breaks in an image",
       [](VersionBuilder& b, const context::Context& ctx) {
         // The reader fails after 40 of its 100 bytes.
         StringReader reader(std::string(100, 'x'), {.failAfter = 40});
         return b.WriteImageFile(ctx, {"broken.img", &reader});
       }},
      {"body ends without its closing boundary",
       [](VersionBuilder& b, const context::Context& ctx) {
         // The part is written whole. It is the body error passed to Finish that fails the push.
         StringReader reader("complete");
         return b.WriteImageFile(ctx, {"whole.img", &reader});
       },
       errors::New("multipart: NextPart: EOF"), true},
      {"empty part for an image the store lacks",
       [](VersionBuilder& b, const context::Context& ctx) {
         // Empty content refers to a stored file, but missing.img is not in the store.
         StringReader reader("");
         return b.WriteImageFile(ctx, {"missing.img", &reader});
       }},
      {"file name that leaves the store",
       [](VersionBuilder& b, const context::Context& ctx) {
         StringReader reader("x");
         return b.WriteStateFile(ctx, {"..", &reader});
       }},
      {"vm file name with a slash", write_name('v', "a/b")},
      {"vm file named \"..\"", write_name('v', "..")},
      {"image named like a temporary file", write_name('i', "disk.img.upload")},
      {"state file named like a temporary file", write_name('s', "s.sav.upload")},
      {"vm file named like the image list", write_name('v', "images")},
      {"vm file named like the state file list", write_name('v', "state_files")},
      {"vm file named like the tag", write_name('v', "tag")},
      {"vm file named like the heartbeat", write_name('v', ".progress")},
      {"image name holding a line break", write_name('i', "a\nb")},
      {"vm file name holding a control character", write_name('v', "a\x01.yaml")},
      {"image name leaving no room for its temporary name", write_name('i', std::string(249, 'i'))},
      {"no part at all", [](VersionBuilder&, const context::Context&) { return true; }, {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto builder = logic_->NewVersionBuilder();
    ASSERT_TRUE(builder.has_value());
    // For a new template, InitVersion creates vm_dir/fresh/0.upload.
    ASSERT_FALSE((*builder)->InitVersion(ctx_, "fresh", "v1", "amd64", 5s));
    ASSERT_TRUE(Exists("vm_dir/fresh/0.upload"));
    bool wrote = c.write(**builder, ctx_);
    EXPECT_EQ(wrote, c.write_ok);
    if (!wrote) {
      // After a failure no further part is accepted.
      StringReader reader("late");
      // Once a part has failed, the builder refuses every later part.
      EXPECT_FALSE((*builder)->WriteVmFile(ctx_, {"late", &reader}));
    }
    // Since fresh was new, rolling back removes its whole template directory.
    errors::Error err = (*builder)->Finish(ctx_, c.body_error);
    EXPECT_TRUE(errors::As<VersionUploadError>(err)) << err.Message();
    EXPECT_FALSE(Exists("vm_dir/fresh"));
    // Neither a broken file nor one the push completed before it failed stays behind, nor its
    // digest record.
    for (const char* store : {"images_dir", "state_file_dir"}) {
      if (!Exists(store)) continue;
      // Only the digest directory may remain in a store, and it must be empty.
      for (const auto& entry : std::filesystem::directory_iterator(Path(store))) {
        EXPECT_TRUE(entry.path().filename() == storage::kDigestDirName &&
                    std::filesystem::is_empty(entry.path()))
            << entry.path();
      }
    }
  }
}

// A name too long for the store is told apart from other failures, so the client learns why.
TEST_F(VersionBuilderTest, TooLongNamesFailThePushWithTheirOwnCause) {
  // The limits are 248 for image and state file names and 255 for vm file names. Each name here
  // exceeds the limit of its kind, and the error's Max reports that limit.
  for (auto [kind, name, max] :
       {std::tuple{'i', std::string(249, 'i'), 248}, std::tuple{'s', std::string(255, 's'), 248},
        std::tuple{'v', std::string(256, 'v'), 255}}) {
    SCOPED_TRACE(name.size());
    auto builder = logic_->NewVersionBuilder();
    ASSERT_FALSE((*builder)->InitVersion(ctx_, "long", "", "amd64", 5s));
    StringReader reader("x");
    const UploadedFile file{name, &reader};
    EXPECT_FALSE(kind == 'i'   ? (*builder)->WriteImageFile(ctx_, file)
                 : kind == 's' ? (*builder)->WriteStateFile(ctx_, file)
                               : (*builder)->WriteVmFile(ctx_, file));
    errors::Error err = (*builder)->Finish(ctx_, {});
    ASSERT_TRUE(errors::As<VersionUploadError>(err));
    const auto* too_long = errors::As<FileNameTooLongError>(err);
    ASSERT_NE(too_long, nullptr) << err.Message();
    EXPECT_EQ(too_long->Max, size_t(max));
    EXPECT_FALSE(Exists("vm_dir/long"));
  }
  // The longest names that fit are stored.
  ASSERT_FALSE(DoPush("long", {.images = {{std::string(248, 'i'), "img"}}}));
  EXPECT_TRUE(Exists("images_dir/" + std::string(248, 'i')));
}

// The same file sent twice in one push is listed once and counted once (the last content wins).
TEST_F(VersionBuilderTest, AFileSentTwiceIsListedAndCountedOnce) {
  auto builder = logic_->NewVersionBuilder();
  ASSERT_FALSE((*builder)->InitVersion(ctx_, "twice", "", "amd64", 5s));
  StringReader config("name: twice\n");
  ASSERT_TRUE((*builder)->WriteVmFile(ctx_, {"twice.yaml", &config}));
  for (std::string content : {"1234", "", "123456"}) {  // "" refers to the stored file
    StringReader image(content);
    ASSERT_TRUE((*builder)->WriteImageFile(ctx_, {"a.img", &image}));
  }
  StringReader state("ss");
  ASSERT_TRUE((*builder)->WriteStateFile(ctx_, {"a.img", &state}));  // another store
  ASSERT_FALSE((*builder)->Finish(ctx_, {}));

  auto version = logic_->GetVersion(ctx_, "twice", "", kNoNumber);
  ASSERT_TRUE(version.has_value()) << version.error().Message();
  EXPECT_EQ(version->Images, std::vector<std::string>{"a.img"});
  EXPECT_EQ(version->StateFiles, std::vector<std::string>{"a.img"});
  // The version counts the last a.img (6 bytes) and the state file a.img (2 bytes), each once.
  EXPECT_EQ(version->Size, 6 + 2);
}

// A push that fails after it wrote image and state files removes those that no version lists,
// whichever part fails; files that a version lists stay, and so do files the push only named.
TEST_F(VersionBuilderTest, FailedPushRemovesTheFilesItWroteThatNoVersionLists) {
  // shared.img is listed by the committed version of other.
  ASSERT_FALSE(DoPush("other", {.tag = "v1", .images = {{"shared.img", "s"}}}));
  // orphan.img is stored, but no version lists it. The push below sends it empty and so only names
  // it.
  WriteFile("images_dir/orphan.img", "stored before");
  auto builder = logic_->NewVersionBuilder();
  ASSERT_FALSE((*builder)->InitVersion(ctx_, "abc", "v1", "amd64", 5s));
  StringReader config("name: abc\n"), fresh("new"), shared("s"), held(""), state("x");
  ASSERT_TRUE((*builder)->WriteVmFile(ctx_, {"abc.yaml", &config}));
  ASSERT_TRUE((*builder)->WriteImageFile(ctx_, {"new.img", &fresh}));
  ASSERT_TRUE((*builder)->WriteImageFile(ctx_, {"shared.img", &shared}));
  ASSERT_TRUE((*builder)->WriteImageFile(ctx_, {"orphan.img", &held}));
  ASSERT_TRUE((*builder)->WriteStateFile(ctx_, {"new.sav", &state}));
  StringReader broken("never whole", {.failAfter = 3});
  // This part breaks after 3 bytes, so Finish rolls the whole push back.
  EXPECT_FALSE((*builder)->WriteImageFile(ctx_, {"broken.img", &broken}));
  EXPECT_TRUE(errors::As<VersionUploadError>((*builder)->Finish(ctx_, {})));

  EXPECT_FALSE(Exists("vm_dir/abc"));
  // new.img and new.sav were written by this push and no version lists them, so they go.
  // shared.img stays because other lists it. orphan.img stays because the push never wrote it.
  EXPECT_FALSE(Exists("images_dir/new.img"));
  EXPECT_FALSE(Exists("state_file_dir/new.sav"));
  EXPECT_FALSE(Exists("images_dir/broken.img"));
  EXPECT_TRUE(Exists("images_dir/shared.img"));
  EXPECT_TRUE(Exists("images_dir/orphan.img"));
}

TEST_F(VersionBuilderTest, FailedPushOfExistingTemplateKeepsEarlierVersionsAndOtherFiles) {
  // keep.img is in the store, and v1 lists it by sending it empty.
  WriteFile("images_dir/keep.img", "original");
  ASSERT_FALSE(DoPush("abc", {.tag = "v1", .images = {{"keep.img", ""}}}));
  auto builder = logic_->NewVersionBuilder();
  ASSERT_FALSE((*builder)->InitVersion(ctx_, "abc", "v2", "amd64", 5s));
  StringReader reader("replacement that breaks", {.failAfter = 5});
  // The broken replacement of keep.img is written to keep.img.upload. Rolling back removes that
  // temporary and leaves the stored content as it was.
  EXPECT_FALSE((*builder)->WriteImageFile(ctx_, {"keep.img", &reader}));
  EXPECT_TRUE(errors::As<VersionUploadError>((*builder)->Finish(ctx_, {})));

  EXPECT_TRUE(Exists("vm_dir/abc/0"));
  EXPECT_FALSE(Exists("vm_dir/abc/1.upload"));
  EXPECT_FALSE(Exists("images_dir/keep.img.upload"));
  std::ifstream in(Path("images_dir/keep.img"));
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "original");
}

TEST_F(VersionBuilderTest, InitRefusals) {
  ASSERT_FALSE(DoPush("abc", {.tag = "beta"}));
  struct Case {
    std::string tag, arch;
    bool (*check)(const errors::Error&);
  };
  // Reusing the tag beta gives VersionAlreadyExistError. An arm64 push to this amd64 template
  // gives IncompatibleArchitecture. Neither refusal leaves an upload directory behind.
  const std::vector<Case> cases = {
      {"beta", "amd64",
       [](const errors::Error& e) { return bool(errors::As<VersionAlreadyExistError>(e)); }},
      {"other", "arm64",
       [](const errors::Error& e) { return bool(errors::As<IncompatibleArchitecture>(e)); }},
  };
  for (const Case& c : cases) {
    auto builder = logic_->NewVersionBuilder();
    errors::Error err = (*builder)->InitVersion(ctx_, "abc", c.tag, c.arch, 5s);
    EXPECT_TRUE(c.check(err)) << err.Message();
    EXPECT_FALSE(Exists("vm_dir/abc/1.upload"));
  }
  // An empty tag never clashes.
  ASSERT_FALSE(DoPush("abc", {.tag = ""}));
  EXPECT_FALSE(DoPush("abc", {.tag = ""}));
}

TEST_F(VersionBuilderTest, TemplateWithoutRecordedArchCountsAsAmd64) {
  // The version directory holds only a tag file and records no arch, so the template is treated as
  // amd64.
  WriteFile("vm_dir/old/0/tag", "v0");
  errors::Error err = DoPush("old", {.tag = "v1", .arch = "arm64"});
  auto* incompatible = errors::As<IncompatibleArchitecture>(err);
  ASSERT_NE(incompatible, nullptr) << err.Message();
  EXPECT_EQ(err.Message(), "can not upload vm with arch arm64 to template old with arch amd64");
}

TEST_F(VersionBuilderTest, InvalidTemplateIdIsRefusedBeforeStorage) {
  // The list includes an id with an embedded NUL, built with an explicit length of 3. No id
  // creates vm_dir at all.
  for (const std::string& id :
       std::vector<std::string>{"", ".", "..", "a/b", "a\\b", std::string("a\0b", 3)}) {
    auto builder = logic_->NewVersionBuilder();
    errors::Error err = (*builder)->InitVersion(ctx_, id, "", "amd64", 5s);
    EXPECT_TRUE(errors::As<InvalidVmIdError>(err)) << fmt::Quote(id);
  }
  EXPECT_FALSE(Exists("vm_dir"));
}

// A running upload with its last heartbeat `age` ago blocks a push; a stale one is replaced.
TEST_F(VersionBuilderTest, StaleUploadIsReplacedLiveOneRefused) {
  ASSERT_FALSE(DoPush("abc", {.tag = "v1"}));
  // With a 5s heartbeat, an upload last touched 15s ago refuses the new push, while one 25s old is
  // replaced.
  for (auto [age, refused] : {std::pair{15s, true}, std::pair{25s, false}}) {
    SCOPED_TRACE(age.count());
    auto upload = StartUpload("abc");
    SetModTime("vm_dir/abc/1.upload/.progress", Clock() - age);
    SetModTime("vm_dir/abc/1.upload", Clock() - age);
    auto builder = logic_->NewVersionBuilder();
    errors::Error err = (*builder)->InitVersion(ctx_, "abc", "v2", "amd64", 5s);
    if (refused) {
      EXPECT_TRUE(errors::As<VersionUploadInProgressError>(err)) << err.Message();
      // Rolling the refused upload back frees number 1 for the next round.
      ASSERT_FALSE(upload->Rollback(ctx_));
    } else {
      ASSERT_FALSE(err) << err.Message();
      EXPECT_FALSE(Exists("vm_dir/abc/1.upload/.progress"));  // a fresh upload
      StringReader config("name: abc\n");
      EXPECT_TRUE((*builder)->WriteVmFile(ctx_, {"abc.yaml", &config}));
      EXPECT_FALSE((*builder)->Finish(ctx_, {}));
      // The replacing push takes number 1 and commits it.
      EXPECT_TRUE(Exists("vm_dir/abc/1/tag"));
    }
  }
}

// Temporary files left by uploads that never finished go when the stale upload that listed them
// is cleaned up, and all of them at start-up; never one that a running push is receiving, nor
// one that a version lists under that very name.
TEST_F(VersionBuilderTest, TemporaryFilesOfUnfinishedUploadsAreRemovedOnlyWhenUnused) {
  ASSERT_FALSE(DoPush("abc", {.tag = "v1"}));
  WriteFile("vm_dir/abc/0/images", "legacy.img.upload\n");  // stored before such names were refused
  StartUpload("abc");
  // The stale upload lists big, busy and legacy images and the state file s.sav.
  WriteFile("vm_dir/abc/1.upload/images", "big.img\nbusy.img\nlegacy.img\n");
  WriteFile("vm_dir/abc/1.upload/state_files", "s.sav\n");
  const std::vector<std::string> temporaries = {
      "images_dir/big.img.upload", "images_dir/busy.img.upload", "images_dir/legacy.img.upload",
      "images_dir/other.img.upload", "state_file_dir/s.sav.upload"};
  for (const std::string& tmp : temporaries) WriteFile(tmp, "partial");
  // At 25s old, the upload counts as stale, so the next InitVersion replaces it.
  SetModTime("vm_dir/abc/1.upload", Clock() - 25s);
  auto remaining = [&] {
    std::vector<std::string> out;
    for (const std::string& tmp : temporaries) {
      if (Exists(tmp)) out.push_back(tmp);
    }
    return out;
  };

  // Another thread plays a push that is receiving busy.img.
  std::latch held(1), release(1);
  // Holding the logic's mutex for images_dir/busy.img stands for a push that is receiving
  // busy.img. Cleanup leaves alone a temporary whose mutex is held.
  std::jthread receiving([&] {
    std::lock_guard lock(logic_->GetLock("images_dir/busy.img"));
    held.count_down();
    release.wait();
  });
  held.wait();
  auto builder = logic_->NewVersionBuilder();
  // Replacing the stale upload removes the temporaries of the names it listed: big.img and s.sav.
  // busy.img's mutex is held, and version 0 lists legacy.img.upload by that very name. other.img
  // was never listed.
  ASSERT_FALSE((*builder)->InitVersion(ctx_, "abc", "v2", "amd64", 5s));
  EXPECT_EQ(remaining(),
            (std::vector<std::string>{"images_dir/busy.img.upload", "images_dir/legacy.img.upload",
                                      "images_dir/other.img.upload"}));
  ASSERT_FALSE(logic_->RemoveUploadLeftovers(ctx_));  // start-up: every one, but the busy one
  EXPECT_EQ(remaining(), (std::vector<std::string>{"images_dir/busy.img.upload",
                                                   "images_dir/legacy.img.upload"}));
  release.count_down();
  receiving.join();
  // Once the mutex is released, busy.img.upload goes too. legacy.img.upload stays, because a
  // version lists it.
  ASSERT_FALSE(logic_->RemoveUploadLeftovers(ctx_));
  EXPECT_EQ(remaining(), std::vector<std::string>{"images_dir/legacy.img.upload"});
  StringReader config("name: abc\n");
  ASSERT_TRUE((*builder)->WriteVmFile(ctx_, {"abc.yaml", &config}));
  ASSERT_FALSE((*builder)->Finish(ctx_, {}));
}

class FaultyBuilderTest : public LogicTest {
 protected:
  // Install replaces logic_ with one over the faulty wrapper. Tests inject only after their setup
  // pushes, so those pushes run without faults.
  void Inject(Faults faults) { Install("disk", std::make_shared<FaultyBackend>(backend_, faults)); }
};

TEST_F(FaultyBuilderTest, StaleUploadThatCannotBeRemovedEndsTheRetries) {
  ASSERT_FALSE(DoPush("abc", {.tag = "v1"}));
  StartUpload("abc");
  SetModTime("vm_dir/abc/1.upload", Clock() - 1h);
  // The stale upload cannot be deleted, so InitVersion gives up with VersionUploadInProgressError
  // and creates no 2.upload.
  Inject({.failDeleteVersion = true});
  auto builder = logic_->NewVersionBuilder();
  errors::Error err = (*builder)->InitVersion(ctx_, "abc", "v2", "amd64", 5s);
  EXPECT_TRUE(errors::As<VersionUploadInProgressError>(err)) << err.Message();
  EXPECT_FALSE(Exists("vm_dir/abc/2.upload"));
}

TEST_F(FaultyBuilderTest, FailedStartRollsBackAndRemovesANewTemplate) {
  Inject({.failSetTag = true});
  auto builder = logic_->NewVersionBuilder();
  errors::Error err = (*builder)->InitVersion(ctx_, "fresh", "v1", "amd64", 5s);
  // The backend's error arrives wrapped in the step and phase that failed. Rolling back removes
  // the new template.
  EXPECT_EQ(err.Message(), "version init: failed setting tag: disk full");
  EXPECT_FALSE(Exists("vm_dir/fresh"));
}

TEST_F(FaultyBuilderTest, FailedCommitIsReportedAndRolledBack) {
  ASSERT_FALSE(DoPush("abc", {.tag = "v1"}));
  Inject({.failCommit = true});
  // The commit fails, so the upload is rolled back, while version 0 stays.
  errors::Error err = DoPush("abc", {.tag = "v2", .images = {{"x.img", "xx"}}});
  EXPECT_TRUE(errors::As<VersionUploadError>(err)) << err.Message();
  EXPECT_FALSE(Exists("vm_dir/abc/1.upload"));
  EXPECT_TRUE(Exists("vm_dir/abc/0"));
}

// VM files are finished while the next parts arrive: a failure to finish one still fails the
// push, which is rolled back.
TEST_F(FaultyBuilderTest, AVmFileThatCannotBeFinishedFailsThePush) {
  ASSERT_FALSE(DoPush("abc", {.tag = "v1"}));
  Inject({.failVmFileClose = true});
  // The failed close fails the whole push. x.img, written by this push and listed by no version,
  // is removed as well.
  errors::Error err = DoPush("abc", {.tag = "v2", .images = {{"x.img", "xx"}}});
  ASSERT_TRUE(errors::As<VersionUploadError>(err)) << err.Message();
  EXPECT_FALSE(Exists("vm_dir/abc/1.upload"));
  EXPECT_FALSE(Exists("vm_dir/abc/1"));
  EXPECT_FALSE(Exists("images_dir/x.img"));
}

TEST_F(FaultyBuilderTest, ConcurrentPushesOfOneTemplateNeverShareANumber) {
  ASSERT_FALSE(DoPush("abc", {.tag = "v1"}));
  // Each version creation is delayed by 20ms, so the eight InitVersion calls overlap.
  Inject({.newVersionDelay = 20ms});
  constexpr int kPushers = 8;
  std::vector<std::unique_ptr<VersionBuilder>> builders;
  for (int i = 0; i < kPushers; ++i) builders.push_back(std::move(*logic_->NewVersionBuilder()));
  std::vector<errors::Error> results(kPushers);
  {
    // The latch releases all pushers at once. The jthreads join when this block ends.
    std::latch go(kPushers);
    std::vector<std::jthread> threads;
    for (int i = 0; i < kPushers; ++i) {
      threads.emplace_back([&, i] {
        go.arrive_and_wait();
        results[i] = builders[i]->InitVersion(ctx_, "abc", "t" + std::to_string(i), "amd64", 5s);
      });
    }
  }
  // Exactly one push gets number 1 and commits it. Every other push fails with
  // VersionUploadInProgressError.
  int started = 0;
  for (int i = 0; i < kPushers; ++i) {
    if (!results[i]) {
      ++started;
      StringReader config("name: abc\n");
      EXPECT_TRUE(builders[i]->WriteVmFile(ctx_, {"abc.yaml", &config}));
      EXPECT_FALSE(builders[i]->Finish(ctx_, {}));
    } else {
      EXPECT_TRUE(errors::As<VersionUploadInProgressError>(results[i])) << results[i].Message();
    }
  }
  EXPECT_EQ(started, 1);
  EXPECT_TRUE(Exists("vm_dir/abc/1"));
  EXPECT_FALSE(Exists("vm_dir/abc/2"));
  EXPECT_FALSE(Exists("vm_dir/abc/1.upload"));
}

// Sends its first half, then waits for a signal before sending the rest.
class PausingReader : public storage::Reader {
 public:
  explicit PausingReader(std::string data) : data_(std::move(data)) {}
  // For 8 bytes, the first read returns at most bytes 0 to 3. The next read, at position 4,
  // signals halfway and blocks until resume. At the end of the data, a read returns 0. Empty data
  // blocks on the first read.
  errors::Result<size_t> Read(char* buf, size_t n) override {
    if (pos_ == data_.size() / 2) {
      halfway.count_down();
      resume.wait();
    }
    // Before the midpoint, a read stops at the midpoint. After it, reads run to the end.
    size_t end = pos_ < data_.size() / 2 ? data_.size() / 2 : data_.size();
    size_t count = std::min(n, end - pos_);
    std::copy_n(data_.data() + pos_, count, buf);
    pos_ += count;
    return count;
  }
  std::latch halfway{1};
  std::latch resume{1};

 private:
  std::string data_;
  size_t pos_ = 0;
};

// Both templates push same.img. The second write must list the name and then wait for the first
// write, which is held halfway, to finish with the file.
TEST_F(VersionBuilderTest, PushesOfOneImageToTwoTemplatesTakeTurns) {
  auto first = std::move(*logic_->NewVersionBuilder());
  auto second = std::move(*logic_->NewVersionBuilder());
  ASSERT_FALSE(first->InitVersion(ctx_, "one", "", "amd64", 5s));
  ASSERT_FALSE(second->InitVersion(ctx_, "two", "", "amd64", 5s));
  PausingReader slow(std::string(8, 'a'));
  bool first_ok = false, second_ok = false;
  {
    std::jthread a([&] { first_ok = first->WriteImageFile(ctx_, {"same.img", &slow}); });
    slow.halfway.wait();
    std::jthread b([&] {
      StringReader fast(std::string(8, 'b'));
      second_ok = second->WriteImageFile(ctx_, {"same.img", &fast});
    });
    // The second write has listed the name and waits for its turn at the file.
    EXPECT_TRUE(testutil::WaitUntil([&] {
      std::ifstream list(Path("vm_dir/two/0.upload/images"));
      return std::string(std::istreambuf_iterator<char>(list), {}) == "same.img\n";
    }));
    // Resuming lets the first write finish, and only then can the second one write the file.
    slow.resume.count_down();
  }
  EXPECT_TRUE(first_ok);
  EXPECT_TRUE(second_ok);
  EXPECT_FALSE(first->Finish(ctx_, {}));
  EXPECT_FALSE(second->Finish(ctx_, {}));
  std::ifstream in(Path("images_dir/same.img"));
  const std::string content(std::istreambuf_iterator<char>(in), {});
  // The file holds one whole upload's content, never a mix of the two.
  EXPECT_TRUE(content == std::string(8, 'a') || content == std::string(8, 'b')) << content;
  EXPECT_FALSE(Exists("images_dir/same.img.upload"));
}

TEST_F(FaultyBuilderTest, HeartbeatTouchesUntilTheRequestEnds) {
  // Cancelling ctx ends the request, which should stop the heartbeat.
  auto [ctx, cancel] = context::WithCancel(ctx_);
  std::atomic<int> touches{0};
  // The request ends during the second touch, so no touch is under way once it has returned.
  Inject({.onTouch = [&, cancel = cancel] {
    if (++touches == 2) cancel();
  }});
  auto builder = logic_->NewVersionBuilder();
  // A 10ms heartbeat period makes the touches come fast.
  ASSERT_FALSE((*builder)->InitVersion(ctx, "abc", "v1", "amd64", 10ms));
  const std::string progress = "vm_dir/abc/0.upload/.progress";
  ASSERT_TRUE(testutil::WaitUntil([&] { return touches == 2; }));
  EXPECT_TRUE(Exists(progress));
  // If a heartbeat were still running, it would recreate this file within the 100ms below.
  std::filesystem::remove(Path(progress));
  // Ten heartbeat periods pass with no touch: here the time passing is what is tested.
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(Exists(progress));
  EXPECT_EQ(touches, 2);
}

TEST_F(VersionBuilderTest, UnsupportedBackendHasNoBuilder) {
  // The logic is built over the "tape" type, but NewVersionBuilder refuses it.
  Install("tape", backend_);
  auto builder = logic_->NewVersionBuilder();
  ASSERT_FALSE(builder.has_value());
  EXPECT_EQ(builder.error().Message(), "unsupported backend type: tape");
}

}  // namespace
}  // namespace registry_logic::testing
