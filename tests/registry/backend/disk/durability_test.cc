// Durable commits: a forwarding file system records the writes, syncs and renames of the disk
// store, and the tests check their order: every file and directory of a version is synced before
// the rename that publishes it, and the parent directory after; likewise for shared files and
// their digest records, and for the rename that hides a version.
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "registry/backend/disk/disk_fixture.h"
#include "registry/backend/disk/file_system.h"
#include "registry/backend/disk/vm.h"

namespace disk::testing {
namespace {

struct Event {
  std::string op;  // "write", "sync" (a file or a directory) or "rename"
  std::string path;
  std::string to;  // of a rename
};

class RecordingFileSystem : public FileSystem {
 public:
  int Open(const std::string& path, int flags, mode_t mode) override {
    int fd = FileSystem::Open(path, flags, mode);
    std::lock_guard lock(mu_);
    if (fd >= 0) paths_[fd] = path;
    return fd;
  }
  ssize_t Write(int fd, const char* data, size_t n) override {
    record({"write", pathOf(fd), ""});
    return FileSystem::Write(fd, data, n);
  }
  int Sync(int fd) override {
    record({"sync", pathOf(fd), ""});
    return FileSystem::Sync(fd);
  }
  int Rename(const std::string& from, const std::string& to) override {
    record({"rename", from, to});
    return FileSystem::Rename(from, to);
  }

  std::vector<Event> Events() {
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  std::string pathOf(int fd) {
    std::lock_guard lock(mu_);
    return paths_[fd];
  }
  void record(Event e) {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(e));
  }

  std::mutex mu_;
  std::map<int, std::string> paths_;
  std::vector<Event> events_;
};

class Durability : public ::testing::Test {
 protected:
  void SetUp() override { build(true); }

  // The stores under base, by default the temporary directory.
  void build(bool durable, std::string base = "") {
    fs_ = std::make_shared<RecordingFileSystem>();
    if (base.empty()) base = dir_.path().string();
    provider_ = std::make_shared<DiskProvider>(base, storage::SystemNow, durable, fs_);
    images_ = *NewImageBackend(provider_, "images_dir");
    auto states = *NewImageBackend(provider_, "state_file_dir");
    vms_ = *NewDiskBackend(provider_, images_, states, "vm_dir");
  }

  std::string full(const std::string& rel) { return (dir_.path() / rel).string(); }

  // Position of the first (or last) event matching op and path; -1 when none.
  long find(const std::vector<Event>& events, const std::string& op, const std::string& path,
            bool last = false) {
    long found = -1;
    for (size_t i = 0; i < events.size(); ++i) {
      if (events[i].op == op && events[i].path == path) {
        found = static_cast<long>(i);
        if (!last) break;
      }
    }
    return found;
  }

  // Pushes version 0 of template "t" with a configuration file, a tag, a push time and a size.
  void pushVersion() {
    context::Context ctx = context::Background();
    auto vm = vms_->Create(ctx, "t", "amd64");
    ASSERT_TRUE(vm) << vm.error().Message();
    ASSERT_FALSE((*vm)->SetArch(ctx, "amd64"));
    auto upload = (*vm)->NewVersion(ctx);
    ASSERT_TRUE(upload) << upload.error().Message();
    auto file = (*upload)->OpenFileForWriting(ctx, "t.yaml");
    ASSERT_TRUE(file);
    ASSERT_FALSE((*file)->Write("name: t\n", 8));
    ASSERT_FALSE((*file)->Close());
    ASSERT_FALSE((*upload)->SetTag(ctx, "v0"));
    ASSERT_FALSE((*upload)->SetLastPush(ctx, storage::SystemNow()));
    ASSERT_FALSE((*upload)->Touch(ctx));
    ASSERT_FALSE((*upload)->SetSize(ctx, 42));
    ASSERT_FALSE((*upload)->Commit(ctx));
  }

  TempDir dir_;
  std::shared_ptr<RecordingFileSystem> fs_;
  std::shared_ptr<DiskProvider> provider_;
  std::shared_ptr<ImageBackend> images_;
  std::shared_ptr<Backend> vms_;
};

TEST_F(Durability, EveryFileAndDirectoryOfAVersionIsSyncedBeforeTheRenameThatPublishesIt) {
  ASSERT_NO_FATAL_FAILURE(pushVersion());
  std::vector<Event> events = fs_->Events();
  const std::string upload = full("vm_dir/t/0.upload");
  long publish = -1;
  for (size_t i = 0; i < events.size(); ++i) {
    if (events[i].op == "rename" && events[i].path == upload) publish = static_cast<long>(i);
  }
  ASSERT_GE(publish, 0) << "the commit renames the upload";
  EXPECT_EQ(events[publish].to, full("vm_dir/t/0"));

  // Every file the committed version holds, markers whose time carries a fact included.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(full("vm_dir/t/0"))) {
    names.push_back(entry.path().filename().string());
  }
  ASSERT_GE(names.size(), 4u);  // t.yaml, tag, last_push, size.cache
  for (const std::string& name : names) {
    const std::string path = upload + "/" + name;
    long synced = find(events, "sync", path, /*last=*/true);
    EXPECT_GE(synced, 0) << name << " is never synced";
    EXPECT_LT(synced, publish) << name << " is synced after the rename";
    EXPECT_LT(find(events, "write", path, true), synced) << name << " is written after its sync";
  }
  long dir_synced = find(events, "sync", upload, true);
  EXPECT_GE(dir_synced, 0);
  EXPECT_LT(dir_synced, publish) << "the version's directory is synced before the rename";
  EXPECT_GT(find(events, "sync", full("vm_dir/t"), true), publish)
      << "the template's directory is synced after the rename";
  EXPECT_GT(find(events, "sync", full("vm_dir"), true), publish)
      << "the template set's directory holds a new template";
}

TEST_F(Durability, SharedFilesAndTheirDigestsAreSyncedBeforeTheirRenamesAndTheirDirectoryAfter) {
  context::Context ctx = context::Background();
  auto file = images_->OpenFileForWriting(ctx, "a.img.upload");
  ASSERT_TRUE(file);
  ASSERT_FALSE((*file)->Write("abc", 3));
  ASSERT_FALSE((*file)->Close());
  ASSERT_FALSE(images_->Rename(ctx, "a.img.upload", "a.img"));
  storage::Digest digest{};
  digest[0] = 7;
  ASSERT_FALSE(images_->SetDigest(ctx, "a.img", digest));

  std::vector<Event> events = fs_->Events();
  for (const auto& [dir, name] : std::vector<std::pair<std::string, std::string>>{
           {full("images_dir"), "a.img"}, {full("images_dir/.sha256"), "a.img"}}) {
    const std::string tmp = dir + "/" + name + ".upload";
    long rename = find(events, "rename", tmp);
    ASSERT_GE(rename, 0) << tmp;
    EXPECT_EQ(events[rename].to, dir + "/" + name);
    long synced = find(events, "sync", tmp, true);
    EXPECT_GE(synced, 0) << tmp << " is never synced";
    EXPECT_LT(synced, rename) << tmp;
    EXPECT_GT(find(events, "sync", dir, true), rename) << dir << " is not synced after the rename";
  }
  auto read = images_->GetDigest(ctx, "a.img");
  ASSERT_TRUE(read) << read.error().Message();
  EXPECT_EQ(*read, digest);
}

TEST_F(Durability, HidingAVersionSyncsItsTemplateDirectoryAfterTheRename) {
  ASSERT_NO_FATAL_FAILURE(pushVersion());
  size_t before = fs_->Events().size();
  auto vm = vms_->Get(context::Background(), "t");
  ASSERT_TRUE(vm);
  ASSERT_FALSE((*vm)->RetireVersion(context::Background(), 0));
  std::vector<Event> events = fs_->Events();
  events.erase(events.begin(), events.begin() + static_cast<long>(before));
  long hide = find(events, "rename", full("vm_dir/t/0"));
  ASSERT_GE(hide, 0);
  EXPECT_GT(find(events, "sync", full("vm_dir/t"), true), hide);
}

// The default base path is the working directory, where the stores' directories have no parent
// in their names.
TEST_F(Durability, AStoreInTheWorkingDirectoryCommits) {
  fs::path before = fs::current_path();
  fs::current_path(dir_.path());
  build(true, ".");
  pushVersion();
  auto image = images_->OpenFileForWriting(context::Background(), "a.img");  // a new directory
  fs::current_path(before);
  EXPECT_TRUE(fs::exists(full("vm_dir/t/0/t.yaml")));
  ASSERT_TRUE(image) << image.error().Message();
}

TEST_F(Durability, WithoutSyncCommitsNothingIsSynced) {
  build(false);
  ASSERT_NO_FATAL_FAILURE(pushVersion());
  for (const Event& e : fs_->Events()) EXPECT_NE(e.op, "sync") << e.path;
  EXPECT_TRUE(fs::exists(full("vm_dir/t/0/t.yaml")));
}

}  // namespace
}  // namespace disk::testing
