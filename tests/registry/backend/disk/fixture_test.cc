// A tree laid out by hand as documented is read back correctly.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "registry/backend/disk/disk_fixture.h"
#include "registry/backend/disk/vm.h"

namespace disk {
namespace {

using namespace disk::testing;
using std::chrono::nanoseconds;

// Lays out template tpl with version directories named out of numeric order, an upload, a hidden
// directory, a non-numeric directory, loose files and markers. It also lays out a second template,
// t2, whose only committed version is 0.
class FixtureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path t = base / "vm_dir/tpl";
    for (const char* dir : {"0", "1", "10", "2", "9", "3.upload", ".hidden", "tmpsize_1"}) {
      fs::create_directories(t / dir);
    }
    WriteText(t / "notes.txt", "not a version");
    WriteText(t / "arch", "arm64");
    // The template-level size marker is dated zero, which the template's GetSize reports as 0.
    Marker(t / "size.cache", 0);
    WriteText(t / "9/tag", "nine");
    // Markers carry their value in their modification time. 1'600'000'000'500'000'000 ns reads as
    // a last pull at 1'600'000'000 seconds, with the fraction dropped. 5'000'000'123 ns reads as
    // that many bytes.
    Marker(t / "9/last_pull", 1'600'000'000'500'000'000);
    Marker(t / "9/size.cache", 5'000'000'123);
    // Carriage returns are stripped, the empty line is kept as an empty name, and the last line
    // needs no newline.
    WriteText(t / "9/images", "a.img\r\nb.img\n\nc.img");
    WriteText(t / "9/b.yaml", "name: B\n");
    WriteText(t / "9/a.yaml", "name: A\ndescription: chosen\nstate_file: s.vmss\n");
    WriteText(t / "9/.c.yaml", "name: hidden\n");
    WriteText(t / "10/tpl.yaml", "name: Ten\n");
    WriteText(t / "3.upload/tpl.yaml", "name: Uploading\n");
    // Hidden and reserved names at the top level must not be listed as templates.
    fs::create_directories(base / "vm_dir/.trash");
    fs::create_directories(base / "vm_dir/size.cache");
    fs::create_directories(base / "vm_dir/t2/0");
    fs::create_directories(base / "vm_dir/t2/1.upload");
    WriteText(base / "vm_dir/t2/0/t2.yaml", "name: Zero\n");
  }

  // Takes a position in the sorted version list rather than a directory name.
  std::shared_ptr<storage::Version> vm_version(int64_t position) {
    return d.vms->Get(ctx, "tpl").value()->Versions(ctx).value().at(position);
  }

  context::Context ctx = context::Background();
  DiskStores d = MakeDiskStores();
  fs::path base = d.dir->path();
};

TEST_F(FixtureTest, TemplatesSkipHiddenAndReservedNames) {
  auto listed = *d.vms->List(ctx);
  std::vector<std::string> ids;
  for (auto& vm : listed) ids.push_back(vm->ID());
  EXPECT_EQ(ids, (std::vector<std::string>{"t2", "tpl"}));
  // Looked up as the listing sees it: hidden names, and a name too long for any directory entry,
  // are simply not there.
  for (const std::string& id :
       std::vector<std::string>{".trash", "size.cache", "missing", std::string(300, 'x')}) {
    auto vm = d.vms->Get(ctx, id);
    ASSERT_FALSE(vm.has_value()) << id;
    // Every unusable id gets the same not-found message and type as a missing one.
    EXPECT_EQ(vm.error().Message(), "Could not find VM " + id);
    EXPECT_NE(errors::As<storage::NotFoundError>(vm.error()), nullptr);
  }
}

TEST(BackendGetTest, AStoreThatCannotBeListedIsAnError) {
  context::Context ctx = context::Background();
  DiskStores d = MakeDiskStores();
  // With the store's directory replaced by a file, Get fails on the listing, and the error is not
  // a not-found one.
  WriteText(d.dir->path() / "vm_dir", "not a directory");
  auto vm = d.vms->Get(ctx, "tpl");
  ASSERT_FALSE(vm.has_value());
  EXPECT_EQ(errors::As<storage::NotFoundError>(vm.error()), nullptr);
  EXPECT_TRUE(vm.error().Message().starts_with("failed to list directory vm_dir: open "))
      << vm.error().Message();
}

TEST_F(FixtureTest, VersionsSortNumericallyWithTheUploadLast) {
  auto vm = *d.vms->Get(ctx, "tpl");
  auto versions = *vm->Versions(ctx);
  // notes.txt, .hidden and tmpsize_1 are not versions. 0, 1, 2, 9, 10 and the upload give six, and
  // Number reports the position.
  ASSERT_EQ(versions.size(), 6u);
  for (size_t i = 0; i < versions.size(); ++i) {
    EXPECT_EQ(versions[i]->Number(), static_cast<int64_t>(i));
    EXPECT_EQ(*versions[i]->IsUploading(ctx), i == 5);
  }
  // Position 3 is directory 9, position 4 directory 10.
  EXPECT_EQ(*versions[3]->Tag(ctx), "nine");
  EXPECT_EQ(versions[4]->GetConfigFile(ctx), "tpl.yaml");
  // The name comes from version 10's configuration, not from the upload's.
  EXPECT_EQ(*vm->Name(ctx), "Ten");
  EXPECT_EQ(*vm->GetArch(ctx), "arm64");
  EXPECT_EQ(*vm->GetSize(ctx), 0);
}

TEST_F(FixtureTest, VersionFilesAndMarkersReadBack) {
  auto v = vm_version(3);
  EXPECT_EQ(*v->GetLastPull(ctx), 1'600'000'000);
  // A missing last_push marker reads as zero, unlike the missing size marker below, which is an
  // error.
  EXPECT_EQ(*v->GetLastPush(ctx), 0);
  EXPECT_EQ(*v->GetSize(ctx), 5'000'000'123);
  EXPECT_EQ(*v->GetImages(ctx), (std::vector<std::string>{"a.img", "b.img", "", "c.img"}));
  auto state_files = v->GetStateFiles(ctx);
  // Version 9 has no state_files list, so reading it fails.
  ASSERT_FALSE(state_files.has_value());
  // The first visible ".yaml" name in sorted order is the configuration file.
  EXPECT_EQ(v->GetConfigFile(ctx), "a.yaml");
  EXPECT_EQ(*v->GetDescription(ctx), "chosen");
  EXPECT_EQ(v->GetStateFile(ctx), "s.vmss");
  auto none = vm_version(0)->GetSize(ctx);
  ASSERT_FALSE(none.has_value());
  EXPECT_NE(errors::As<storage::NotFoundError>(none.error()), nullptr);
  // The file system's text names the missing file.
  EXPECT_TRUE(
      none.error().Message().ends_with("vm_dir/tpl/0/size.cache: No such file or directory"))
      << none.error().Message();
}

TEST_F(FixtureTest, AnUploadIsCountedInTheNextNumber) {
  auto vm = *d.vms->Get(ctx, "t2");
  EXPECT_EQ(*vm->Name(ctx), "Zero");
  EXPECT_EQ(vm->Versions(ctx)->size(), 2u);
  // t2 holds 0 and 1.upload, so the new upload takes number 2.
  ASSERT_TRUE(vm->NewVersion(ctx).has_value());
  EXPECT_TRUE(fs::is_directory(base / "vm_dir/t2/2.upload"));
}

TEST_F(FixtureTest, OnlyRegularFilesOpenForReading) {
  fs::create_directories(base / "images_dir/sub.img");
  ASSERT_EQ(::mkfifo((base / "images_dir/pipe.img").c_str(), 0600), 0);  // would block a reader
  struct Case {
    storage::ImageBackend* images;  // null: the template store
    std::string path;
  };
  const std::vector<Case> cases = {
      {nullptr, "tpl"},  {nullptr, "tpl/9"},          {nullptr, "tpl/3.upload"},
      {nullptr, "t2/0"}, {d.images.get(), "sub.img"}, {d.images.get(), "pipe.img"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // Template directories, version directories, an upload, a directory under images and a FIFO
    // all fail as not found.
    auto stream = c.images ? c.images->OpenReader(ctx, c.path) : d.vms->OpenReader(ctx, c.path);
    ASSERT_FALSE(stream.has_value());
    EXPECT_NE(errors::As<storage::NotFoundError>(stream.error()), nullptr)
        << stream.error().Message();
  }
  auto tag = d.vms->OpenReader(ctx, "tpl/9/tag");
  ASSERT_TRUE(tag.has_value()) << tag.error().Message();
  char buf[16];
  // Read returns the four bytes of the tag, fewer than the buffer holds.
  EXPECT_EQ(*(*tag)->Read(buf, sizeof buf), 4u);
  EXPECT_EQ(std::string(buf, 4), "nine");
}

TEST(ByIntValueTest, OrdersNumbersByValueAndOthersLast) {
  std::vector<std::string> names = {"10", "3.upload", "9", "0", "2", "1"};
  // Numeric names order by value, so 10 follows 9, and any other name sorts after them.
  std::sort(names.begin(), names.end(), ByIntValue());
  EXPECT_EQ(names, (std::vector<std::string>{"0", "1", "2", "9", "10", "3.upload"}));
  // Two non-numeric names compare equal in both directions.
  EXPECT_FALSE(ByIntValue()("x", "y"));
  EXPECT_FALSE(ByIntValue()("y", "x"));
}

}  // namespace
}  // namespace disk
