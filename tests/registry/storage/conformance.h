// The behaviour every store must show through the storage interfaces. A backend's test binary
// includes this header once and instantiates the suite with a factory for its stores:
//   INSTANTIATE_TEST_SUITE_P(Disk, StorageConformanceTest, testing::Values(MakeDiskStores));
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "registry/storage/storage.h"

namespace storage::conformance {

// A fresh, empty set of stores; destroying it releases whatever backs them.
struct Stores {
  // The template store; its BaseName is also the first element of every version download path.
  std::shared_ptr<VMBackend> vms;
  std::shared_ptr<ImageBackend> images;
  // A second image-type store; the tests expect its BaseName to differ from that of images, and
  // files written to images to stay out of its listings.
  std::shared_ptr<ImageBackend> stateFiles;
  // Holds whatever backs the stores (a directory, a server); shared_ptr<void> accepts any owner
  // type and still runs that owner's destructor when the Stores value goes away.
  std::shared_ptr<void> keepAlive;
  // Whether a file of a shared store opened again is appended to and can be renamed (disk); an
  // object store replaces the file instead and cannot rename it.
  bool appendsAndRenames = true;
};

using StoresFactory = std::function<Stores()>;

// A parameterised fixture: SetUp calls the factory once per test, so each test starts from the
// empty stores it returns and never sees data left by another test.
class StorageConformanceTest : public testing::TestWithParam<StoresFactory> {
 protected:
  void SetUp() override { s = GetParam()(); }

  // Reads until a zero-byte read, which means end of stream; a failed read is recorded as a test
  // failure and the bytes gathered so far are returned. For example, "NV" with the 7-byte buffer
  // takes one read of 2 and a final read of 0.
  std::string ReadAll(Stream& stream) {
    std::string out;
    char buf[7];  // small, so that reads take several rounds
    for (;;) {
      auto n = stream.Read(buf, sizeof buf);
      EXPECT_TRUE(n.has_value());
      if (!n || *n == 0) return out;
      out.append(buf, *n);
    }
  }

  // Write and Close return an error that is false on success; an ASSERT inside this void helper
  // ends only the helper, so the calling test goes on running.
  void WriteFile(Writer& w, const std::string& content) {
    ASSERT_FALSE(w.Write(content.data(), content.size()));
    ASSERT_FALSE(w.Close());
  }

  // Opens one file of the upload and writes its whole content; when the open fails, the store's
  // error message is printed.
  void UploadFile(VersionUpload& up, const std::string& name, const std::string& content) {
    auto w = up.OpenFileForWriting(ctx, name);
    ASSERT_TRUE(w.has_value()) << w.error().Message();
    WriteFile(**w, content);
  }

  // Returns "" after recording a failure when the file cannot be opened; Close is checked only
  // after the content has been read.
  std::string ReadImage(ImageBackend& store, const std::string& name) {
    auto stream = store.OpenReader(ctx, name);
    EXPECT_TRUE(stream.has_value());
    if (!stream) return "";
    std::string out = ReadAll(**stream);
    EXPECT_FALSE((*stream)->Close());
    return out;
  }

  // Commits one version with a tag, a configuration file and the given image list.
  std::shared_ptr<Version> PushVersion(VM& vm, const std::string& tag, const std::string& config,
                                       const std::string& images = "") {
    auto up = vm.NewVersion(ctx);
    EXPECT_TRUE(up.has_value());
    EXPECT_FALSE((*up)->SetTag(ctx, tag));
    // The configuration file is named after the template id plus ".yaml"; name, description, state
    // file and creation date are later read from it.
    UploadFile(**up, vm.ID() + ".yaml", config);
    UploadFile(**up, "nvram", "nv");
    UploadFile(**up, "images", images);
    EXPECT_FALSE((*up)->Commit(ctx));
    auto versions = vm.Versions(ctx);
    EXPECT_TRUE(versions.has_value());
    // The last version in the list is the one just committed only while no higher-numbered upload
    // is open on this template.
    return versions->back();
  }

  // A background context that nothing cancels, shared by every call in a test.
  context::Context ctx = context::Background();
  Stores s;
};

// A missing template gives a NotFoundError from Get, an empty List and no error from Delete; after
// two creates, List is expected to return t1 before t2.
TEST_P(StorageConformanceTest, TemplatesAreCreatedFoundListedAndDeleted) {
  auto missing = s.vms->Get(ctx, "t1");
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(errors::As<NotFoundError>(missing.error()), nullptr);
  EXPECT_TRUE(s.vms->List(ctx)->empty());
  EXPECT_FALSE(s.vms->Delete(ctx, "t1"));  // a missing template is not an error

  ASSERT_TRUE(s.vms->Create(ctx, "t1", "arm64").has_value());
  ASSERT_TRUE(s.vms->Create(ctx, "t2", "amd64").has_value());
  auto vm = s.vms->Get(ctx, "t1");
  ASSERT_TRUE(vm.has_value());
  EXPECT_EQ((*vm)->ID(), "t1");
  std::vector<std::string> ids;
  auto listed = s.vms->List(ctx);
  ASSERT_TRUE(listed.has_value());
  for (auto& vm : *listed) ids.push_back(vm->ID());
  EXPECT_EQ(ids, (std::vector<std::string>{"t1", "t2"}));

  EXPECT_FALSE(s.vms->Delete(ctx, "t1"));
  EXPECT_FALSE(s.vms->Get(ctx, "t1").has_value());
  EXPECT_EQ(s.vms->List(ctx)->size(), 1u);
}

// The architecture given to Create is not what GetArch reports: it reads "" until SetArch is
// called, and a second SetArch replaces the first.
TEST_P(StorageConformanceTest, ArchitectureIsEmptyUntilSetAndThenReplaced) {
  auto vm = *s.vms->Create(ctx, "t", "amd64");
  EXPECT_EQ(*vm->GetArch(ctx), "");
  ASSERT_FALSE(vm->SetArch(ctx, "amd64"));
  ASSERT_FALSE(vm->SetArch(ctx, "arm64"));
  EXPECT_EQ(*vm->GetArch(ctx), "arm64");
}

// Before Commit, the upload is already listed as version 0 with IsUploading true and a LastUpdated
// time. Only the last SetTag survives ("v1"), and the two writes to "images" are appended, giving
// the list a.img, b.img.
TEST_P(StorageConformanceTest, UploadIsInvisibleAsCommittedUntilCommit) {
  auto vm = *s.vms->Create(ctx, "t", "amd64");
  auto up = vm->NewVersion(ctx);
  ASSERT_TRUE(up.has_value());
  ASSERT_FALSE((*up)->SetTag(ctx, "first"));
  ASSERT_FALSE((*up)->SetTag(ctx, "v1"));
  ASSERT_FALSE((*up)->Touch(ctx));
  UploadFile(**up, "images", "a.img\n");
  UploadFile(**up, "images", "b.img\n");  // appended
  UploadFile(**up, "state_files", "s1\n");
  UploadFile(**up, "nvram", "NV");

  auto versions = *vm->Versions(ctx);
  ASSERT_EQ(versions.size(), 1u);
  EXPECT_EQ(versions[0]->Number(), 0);
  EXPECT_TRUE(*versions[0]->IsUploading(ctx));
  EXPECT_TRUE(versions[0]->LastUpdated(ctx).has_value());

  ASSERT_FALSE((*up)->Commit(ctx));
  versions = *vm->Versions(ctx);
  ASSERT_EQ(versions.size(), 1u);
  auto& v = *versions[0];
  EXPECT_FALSE(*v.IsUploading(ctx));
  EXPECT_EQ(*v.Tag(ctx), "v1");
  EXPECT_EQ(*v.GetImages(ctx), (std::vector<std::string>{"a.img", "b.img"}));
  EXPECT_EQ(*v.GetStateFiles(ctx), (std::vector<std::string>{"s1"}));
  EXPECT_EQ(v.GetNVRAMFile(), "nvram");

  // The download path names the store first; the rest opens through the store.
  auto path = v.GetDownloadPath(ctx, "nvram");
  ASSERT_TRUE(path.has_value());
  // Strip the store's BaseName and slash; the remaining path is what the store's own OpenReader
  // accepts.
  std::string prefix = s.vms->BaseName() + "/";
  ASSERT_TRUE(path->starts_with(prefix)) << *path;
  auto stream = s.vms->OpenReader(ctx, path->substr(prefix.size()));
  ASSERT_TRUE(stream.has_value());
  EXPECT_EQ(ReadAll(**stream), "NV");
  // Seeking to the end returns the file size, 2 bytes for "NV".
  EXPECT_EQ(*(*stream)->Seek(0, Whence::kEnd), 2);
  EXPECT_FALSE((*stream)->Close());

  // A file that was never uploaded has no download path and gives a NotFoundError.
  auto absent = v.GetDownloadPath(ctx, "disk.img");
  ASSERT_FALSE(absent.has_value());
  EXPECT_NE(errors::As<NotFoundError>(absent.error()), nullptr);
}

// Numbers count every upload, open or committed, in order: the pushed version is 0, stale gets 1
// and next gets 2.
TEST_P(StorageConformanceTest, NumbersCountUploadsAndRollbackFreesTheNumber) {
  auto vm = *s.vms->Create(ctx, "t", "amd64");
  PushVersion(*vm, "a", "name: one\n");
  auto stale = *vm->NewVersion(ctx);
  auto next = *vm->NewVersion(ctx);  // the stale upload is counted
  auto versions = *vm->Versions(ctx);
  ASSERT_EQ(versions.size(), 3u);
  EXPECT_FALSE(*versions[0]->IsUploading(ctx));
  EXPECT_TRUE(*versions[1]->IsUploading(ctx));
  EXPECT_TRUE(*versions[2]->IsUploading(ctx));

  // Both open uploads are rolled back, newest first, leaving only version 0.
  ASSERT_FALSE(next->Rollback(ctx));
  ASSERT_FALSE(stale->Rollback(ctx));
  EXPECT_EQ(vm->Versions(ctx)->size(), 1u);
  // With 1 and 2 rolled back, the next upload gets number 1 again, so rolled-back numbers are
  // reused.
  auto again = *vm->NewVersion(ctx);
  ASSERT_FALSE(again->Commit(ctx));
  versions = *vm->Versions(ctx);
  ASSERT_EQ(versions.size(), 2u);
  EXPECT_EQ(versions[1]->Number(), 1);
  EXPECT_FALSE(*versions[1]->IsUploading(ctx));
}

// The template's Name comes from the latest committed version's configuration, so "Second"
// replaces "first", and an open upload's file is ignored. The unknown key "extra" does not stop
// the other fields from being read, and the creation date is compared in whole Unix seconds.
TEST_P(StorageConformanceTest, ConfigurationFileFeedsNameDescriptionAndDates) {
  auto vm = *s.vms->Create(ctx, "t", "amd64");
  EXPECT_EQ(*vm->Name(ctx), "");  // no committed version
  PushVersion(*vm, "a", "name: first\n");
  auto v = PushVersion(*vm, "b",
                       "name: Second\ndescription: the second\nstate_file: s.vmss\n"
                       "creation_date: 2023-04-05T06:07:08Z\nextra: [1, 2]\n");
  auto upload = *vm->NewVersion(ctx);  // an upload never answers the name
  UploadFile(*upload, "t.yaml", "name: uploading\n");

  EXPECT_EQ(*vm->Name(ctx), "Second");
  // The configuration file name is the template id plus ".yaml", here "t.yaml".
  EXPECT_EQ(v->GetConfigFile(ctx), "t.yaml");
  EXPECT_EQ(*v->GetDescription(ctx), "the second");
  EXPECT_EQ(v->GetStateFile(ctx), "s.vmss");
  EXPECT_EQ(UnixSeconds(v->GetCreationDate(ctx)), 1680674828);
}

// A committed version with no configuration file still reports "t.yaml" as its file name;
// description is a NotFoundError, the state file is "" and the creation date is kZeroTime.
TEST_P(StorageConformanceTest, MissingConfigurationFallsBackToDefaults) {
  auto vm = *s.vms->Create(ctx, "t", "amd64");
  auto up = *vm->NewVersion(ctx);
  UploadFile(*up, "nvram", "x");
  ASSERT_FALSE(up->Commit(ctx));
  auto v = vm->Versions(ctx)->at(0);
  EXPECT_EQ(v->GetConfigFile(ctx), "t.yaml");
  auto description = v->GetDescription(ctx);
  ASSERT_FALSE(description.has_value());
  EXPECT_NE(errors::As<NotFoundError>(description.error()), nullptr);
  EXPECT_EQ(v->GetStateFile(ctx), "");
  EXPECT_EQ(v->GetCreationDate(ctx), kZeroTime);
}

// The template size is a NotFoundError until it is set. Both 0 and 5'000'000'123, which does not
// fit in 32 bits, round-trip unchanged. InvalidateSize succeeds even when no size is recorded.
TEST_P(StorageConformanceTest, SizesAndTimesRoundTrip) {
  auto vm = *s.vms->Create(ctx, "t", "amd64");
  auto none = vm->GetSize(ctx);
  ASSERT_FALSE(none.has_value());
  EXPECT_NE(errors::As<NotFoundError>(none.error()), nullptr);
  for (int64_t size : {int64_t{0}, int64_t{5'000'000'123}}) {
    ASSERT_FALSE(vm->SetSize(ctx, size));
    EXPECT_EQ(*vm->GetSize(ctx), size);
  }
  ASSERT_FALSE(vm->InvalidateSize(ctx));
  ASSERT_FALSE(vm->InvalidateSize(ctx));  // nothing recorded is fine
  EXPECT_FALSE(vm->GetSize(ctx).has_value());

  auto up = *vm->NewVersion(ctx);
  // 1'700'000'000 seconds plus 900 ms; it is read back as 1'700'000'000, and the pull time of push
  // + 5 s as 1'700'000'005, so the fraction is dropped.
  Time push = Time(std::chrono::seconds(1'700'000'000) + std::chrono::milliseconds(900));
  ASSERT_FALSE(up->SetLastPush(ctx, push));
  ASSERT_FALSE(up->SetSize(ctx, 42));
  ASSERT_FALSE(up->Commit(ctx));
  auto v = vm->Versions(ctx)->at(0);
  EXPECT_EQ(*v->GetLastPush(ctx), 1'700'000'000);  // whole seconds
  // A pull time that was never set reads as 0, not as an error.
  EXPECT_EQ(*v->GetLastPull(ctx), 0);              // never recorded
  EXPECT_EQ(*v->GetSize(ctx), 42);
  ASSERT_FALSE(v->SetLastPull(ctx, push + std::chrono::seconds(5)));
  EXPECT_EQ(*v->GetLastPull(ctx), 1'700'000'005);
  ASSERT_FALSE(v->SetSize(ctx, 7));
  EXPECT_EQ(*v->GetSize(ctx), 7);
}

// After deleting the open upload (2) and a committed version (1), the recorded template size is
// gone and only version "a" remains.
TEST_P(StorageConformanceTest, DeleteVersionForgetsTheTemplateSize) {
  auto vm = *s.vms->Create(ctx, "t", "amd64");
  PushVersion(*vm, "a", "name: a\n");
  PushVersion(*vm, "b", "name: b\n");
  auto upload = *vm->NewVersion(ctx);  // number 2
  ASSERT_FALSE(vm->SetSize(ctx, 10));
  ASSERT_FALSE(vm->DeleteVersion(ctx, 2));
  ASSERT_FALSE(vm->DeleteVersion(ctx, 1));
  EXPECT_FALSE(vm->GetSize(ctx).has_value());
  auto versions = *vm->Versions(ctx);
  ASSERT_EQ(versions.size(), 1u);
  EXPECT_EQ(*versions[0]->Tag(ctx), "a");
}

// GetVersionByNumber returns a handle for any number, here 7, without checking that the version
// exists; the reads on that handle are what fail.
TEST_P(StorageConformanceTest, VersionByNumberIsAHandleWithoutACheck) {
  auto vm = *s.vms->Create(ctx, "t", "amd64");
  PushVersion(*vm, "a", "name: a\n");
  PushVersion(*vm, "b", "name: b\n");
  auto v1 = vm->GetVersionByNumber(ctx, 1);
  ASSERT_TRUE(v1.has_value());
  EXPECT_EQ(*(*v1)->Tag(ctx), "b");
  auto v7 = *vm->GetVersionByNumber(ctx, 7);
  EXPECT_EQ(v7->Number(), 7);
  // A version that does not exist has no tag (the disk store fails to read it, the object store
  // reads none), no lists and no files; each not-found error names what is missing.
  auto tag = v7->Tag(ctx);
  // Either an error or an empty tag is accepted here, because the two kinds of store answer
  // differently.
  EXPECT_TRUE(!tag || tag->empty());
  auto images = v7->GetImages(ctx);
  ASSERT_FALSE(images.has_value());
  EXPECT_NE(errors::As<NotFoundError>(images.error()), nullptr);
  EXPECT_NE(images.error().Message(), "");
  auto path = v7->GetDownloadPath(ctx, "nvram");
  ASSERT_FALSE(path.has_value());
  EXPECT_NE(errors::As<NotFoundError>(path.error()), nullptr);
  EXPECT_NE(path.error().Message(), "");
  auto missing = s.vms->Get(ctx, "none");
  ASSERT_FALSE(missing.has_value());
  // A missing template's error has this exact message, which includes the id.
  EXPECT_EQ(missing.error().Message(), "Could not find VM none");
}

// A second open of "a.img" writes "world". A store that appends then holds "hello world", while a
// store that replaces holds only "world", and that store answers Rename with "not implemented" and
// keeps the old name.
TEST_P(StorageConformanceTest, ImageStoreWritesAppendsRenamesAndDeletes) {
  ImageBackend& store = *s.images;
  auto missing = store.OpenReader(ctx, "a.img");
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(errors::As<NotFoundError>(missing.error()), nullptr);

  auto w = store.OpenFileForWriting(ctx, "a.img");  // the store's directory appears on demand
  ASSERT_TRUE(w.has_value()) << w.error().Message();
  WriteFile(**w, "hello ");
  WriteFile(**store.OpenFileForWriting(ctx, "a.img"), "world");
  EXPECT_EQ(ReadImage(store, "a.img"), s.appendsAndRenames ? "hello world" : "world");
  // The download path is BaseName, a slash and the name; it needs no context and does not check
  // that the file exists.
  EXPECT_EQ(store.GetDownloadPath("a.img"), store.BaseName() + "/a.img");

  std::string name = "a.img";
  if (s.appendsAndRenames) {
    ASSERT_FALSE(store.Rename(ctx, "a.img", "b.img"));
    EXPECT_FALSE(store.OpenReader(ctx, "a.img").has_value());
    name = "b.img";
  } else {
    EXPECT_EQ(store.Rename(ctx, "a.img", "b.img").Message(), "not implemented");
  }
  EXPECT_EQ(ReadImage(store, name), s.appendsAndRenames ? "hello world" : "world");
  ASSERT_FALSE(store.Delete(ctx, name));
  // Deleting a file that is already gone is not an error.
  EXPECT_FALSE(store.Delete(ctx, name));  // missing is fine
  EXPECT_FALSE(store.OpenReader(ctx, name).has_value());
  EXPECT_NE(s.images->BaseName(), s.stateFiles->BaseName());
}

TEST_P(StorageConformanceTest, FilesBeingReceivedAreListed) {
  // ListUploads lists only names ending in ".upload" ("a.img" is left out), in no promised order,
  // so the result is sorted before comparing.
  EXPECT_EQ(*s.images->ListUploads(ctx), std::vector<std::string>{});  // nothing written yet
  for (const char* name : {"b.img.upload", "a.img", "a.img.upload"}) {
    WriteFile(**s.images->OpenFileForWriting(ctx, name), "x");
  }
  auto listed = s.images->ListUploads(ctx);
  ASSERT_TRUE(listed.has_value());
  std::sort(listed->begin(), listed->end());
  EXPECT_EQ(*listed, (std::vector<std::string>{"a.img.upload", "b.img.upload"}));
  // Files written to the images store do not show up in the state-files store.
  EXPECT_EQ(*s.stateFiles->ListUploads(ctx), std::vector<std::string>{});
}

TEST_P(StorageConformanceTest, NamesThatLeaveTheStoreAreRefused) {
  auto vm = *s.vms->Create(ctx, "t", "amd64");
  auto up = *vm->NewVersion(ctx);
  auto refused = [](const errors::Error& err) {
    return errors::As<InvalidNameError>(err) != nullptr;
  };
  for (std::string bad :
       std::vector<std::string>{"", ".", "..", "../x", "a/b", "a\\b", std::string("a\0b", 3)}) {
    SCOPED_TRACE(testing::PrintToString(bad));
    EXPECT_TRUE(refused(s.vms->Create(ctx, bad, "amd64").error()));
    EXPECT_TRUE(refused(s.vms->Get(ctx, bad).error()));
    EXPECT_TRUE(refused(s.vms->Delete(ctx, bad)));
    EXPECT_TRUE(refused(s.images->OpenFileForWriting(ctx, bad).error()));
    EXPECT_TRUE(refused(s.images->OpenReader(ctx, bad).error()));
    EXPECT_TRUE(refused(s.images->Delete(ctx, bad)));
    // "ok" does not exist, yet the expected error is InvalidNameError, not NotFoundError, so the
    // bad new name must be refused before any lookup of the old one.
    EXPECT_TRUE(refused(s.stateFiles->Rename(ctx, "ok", bad)));
    EXPECT_TRUE(refused(up->OpenFileForWriting(ctx, bad).error()));
  }
  // Ids that a listing of the templates would leave out are never made, and never found.
  for (std::string hidden : {".t", "arch", "size.cache", "tmpsize_1"}) {
    SCOPED_TRACE(hidden);
    // Reserved ids are refused by Create, but Get reports them as not found rather than invalid.
    EXPECT_TRUE(refused(s.vms->Create(ctx, hidden, "amd64").error()));
    EXPECT_NE(errors::As<NotFoundError>(s.vms->Get(ctx, hidden).error()), nullptr);
  }
  // Only "t" exists, so none of the refused creates above left a template behind.
  EXPECT_TRUE(s.vms->List(ctx)->size() == 1u);
  // The template store's OpenReader takes a relative path of several elements; empty, rooted,
  // parent-climbing and trailing ".." paths are all refused.
  for (std::string bad : {"", "../t/0/nvram", "t/../../x", "t/0/..", "/"}) {
    SCOPED_TRACE(bad);
    EXPECT_TRUE(refused(s.vms->OpenReader(ctx, bad).error()));
  }
}

}  // namespace storage::conformance
