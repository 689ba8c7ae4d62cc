// The tree this backend writes is exactly the documented layout.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <set>

#include "registry/backend/disk/disk_fixture.h"
#include "registry/backend/disk/vm.h"

namespace disk {
namespace {

using namespace disk::testing;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// Fake clock reading in nanoseconds; its nonzero sub-second digits make any rounding of a stored
// mtime show up, as the exact comparison against the heartbeat file does.
constexpr int64_t kNow = 1'700'000'000'123'456'789;

// Lists every entry under base by its path relative to base, with "/" appended to directories, so
// one set comparison checks both names and kinds, e.g. "vm_dir/tpl/0/" against "vm_dir/tpl/0/tag";
// the set also makes the order of the walk irrelevant.
std::set<std::string> Tree(const fs::path& base) {
  std::set<std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(base)) {
    out.insert(fs::relative(entry.path(), base).string() + (entry.is_directory() ? "/" : ""));
  }
  return out;
}

// Members are initialized in declaration order: now_ns before the clock that reads it, and d
// before base, which reads d.dir.
class LayoutTest : public ::testing::Test {
 protected:
  context::Context ctx = context::Background();
  int64_t now_ns = kNow;
  // The clock lambda reads now_ns on each call, so a test moves the stores' time just by assigning
  // now_ns.
  DiskStores d = MakeDiskStores([this] { return storage::Time(nanoseconds(now_ns)); });
  fs::path base = d.dir->path();
};

TEST_F(LayoutTest, PushWritesTheDocumentedTree) {
  auto vm = *d.vms->Create(ctx, "tpl", "ignored");
  // These calls return an error that tests false when empty, so ASSERT_FALSE means the call
  // succeeded.
  ASSERT_FALSE(vm->SetArch(ctx, "arm64"));
  // The size is kept as the mtime of an empty size.cache file: 5'000'000'123 comes back as
  // 5'000'000'123 nanoseconds.
  ASSERT_FALSE(vm->SetSize(ctx, 5'000'000'123));
  auto up = *vm->NewVersion(ctx);
  // A new version is staged in "<number>.upload"; after Commit the tree below has "0/" and no
  // "0.upload".
  EXPECT_TRUE(fs::is_directory(base / "vm_dir/tpl/0.upload"));
  ASSERT_FALSE(up->SetTag(ctx, "v1"));
  // 1'650'000'000 s plus 42 ns, stored as last_push's mtime of 1'650'000'000'000'000'042 ns.
  const storage::Time push(seconds(1'650'000'000) + nanoseconds(42));
  ASSERT_FALSE(up->SetLastPush(ctx, push));
  // A zero size still creates the marker file, with mtime 0.
  ASSERT_FALSE(up->SetSize(ctx, 0));
  // The heartbeat file takes its mtime from the fake clock, kNow; it is absent from the committed
  // tree.
  ASSERT_FALSE(up->Touch(ctx));
  EXPECT_EQ(MtimeNanos(base / "vm_dir/tpl/0.upload/.progress"), kNow);
  for (const char* name : {"images", "nvram", "tpl.yaml"}) {
    auto w = *up->OpenFileForWriting(ctx, name);
    ASSERT_FALSE(w->Write("x\n", 2));
    ASSERT_FALSE(w->Close());
  }
  // Images go to the shared images_dir, not into the version's directory.
  auto img = *d.images->OpenFileForWriting(ctx, "disk.img");
  ASSERT_FALSE(img->Write("data", 4));
  ASSERT_FALSE(img->Close());
  ASSERT_FALSE(up->Commit(ctx));
  auto v = vm->Versions(ctx)->at(0);
  // 60 s after the push, so last_pull's mtime becomes 1'650'000'060'000'000'042.
  ASSERT_FALSE(v->SetLastPull(ctx, push + seconds(60)));

  EXPECT_EQ(Tree(base),
            (std::set<std::string>{
                "images_dir/", "images_dir/disk.img", "vm_dir/", "vm_dir/tpl/", "vm_dir/tpl/arch",
                "vm_dir/tpl/size.cache", "vm_dir/tpl/0/", "vm_dir/tpl/0/tag",
                "vm_dir/tpl/0/last_push", "vm_dir/tpl/0/last_pull", "vm_dir/tpl/0/size.cache",
                "vm_dir/tpl/0/images", "vm_dir/tpl/0/nvram", "vm_dir/tpl/0/tpl.yaml"}));
  const fs::path t = base / "vm_dir/tpl";
  EXPECT_EQ(ReadText(t / "arch"), "arm64");
  EXPECT_EQ(ReadText(t / "0/tag"), "v1");
  EXPECT_EQ(MtimeNanos(t / "size.cache"), 5'000'000'123);
  EXPECT_EQ(MtimeNanos(t / "0/size.cache"), 0);
  EXPECT_EQ(MtimeNanos(t / "0/last_push"), 1'650'000'000'000'000'042);
  EXPECT_EQ(MtimeNanos(t / "0/last_pull"), 1'650'000'060'000'000'042);
  // These markers carry their value only in the mtime and hold no bytes.
  for (const char* marker : {"size.cache", "0/size.cache", "0/last_push", "0/last_pull"}) {
    EXPECT_EQ(fs::file_size(t / marker), 0u) << marker;
  }
  EXPECT_EQ(ReadText(base / "images_dir/disk.img"), "data");
  // Download paths are relative to base.
  EXPECT_EQ(*v->GetDownloadPath(ctx, "nvram"), "vm_dir/tpl/0/nvram");
  EXPECT_EQ(d.images->GetDownloadPath("disk.img"), "images_dir/disk.img");
}

TEST_F(LayoutTest, HeartbeatCountsOnlyWhenLaterThanTheDirectory) {
  auto vm = *d.vms->Create(ctx, "tpl", "amd64");
  auto up = *vm->NewVersion(ctx);
  // Versions already lists the version while it is still being uploaded.
  auto v = vm->Versions(ctx)->at(0);
  const fs::path dir = base / "vm_dir/tpl/0.upload";
  const int64_t dir_ns = kNow;
  // The heartbeat will be 5 ns later than the directory's pinned time.
  now_ns = kNow + 5;
  ASSERT_FALSE(up->Touch(ctx));
  // Pinned after Touch, since creating the heartbeat file inside the directory changes the
  // directory's own mtime.
  SetMtimeNanos(dir, dir_ns);
  EXPECT_EQ(*v->LastUpdated(ctx), storage::Time(nanoseconds(kNow + 5)));
  // Now the heartbeat is 5 ns earlier than the directory, so LastUpdated falls back to the
  // directory's time.
  now_ns = kNow - 5;
  ASSERT_FALSE(up->Touch(ctx));
  EXPECT_EQ(*v->LastUpdated(ctx), storage::Time(nanoseconds(dir_ns)));
  // No heartbeat file: the directory's time; neither: an error.
  ASSERT_FALSE(up->Commit(ctx));
  auto committed = vm->Versions(ctx)->at(0);
  // The committed directory has no heartbeat file, so its pinned mtime is the answer.
  SetMtimeNanos(base / "vm_dir/tpl/0", dir_ns);
  EXPECT_EQ(*committed->LastUpdated(ctx), storage::Time(nanoseconds(dir_ns)));
  // The lookup of number 9 itself succeeds though nothing exists for it; only LastUpdated fails,
  // finding neither file nor directory.
  EXPECT_FALSE(vm->GetVersionByNumber(ctx, 9).value()->LastUpdated(ctx).has_value());
}

TEST_F(LayoutTest, UnopenableTargetIsWrittenThroughATemporaryName) {
  auto vm = *d.vms->Create(ctx, "tpl", "amd64");
  auto up = *vm->NewVersion(ctx);
  const fs::path tag = base / "vm_dir/tpl/0.upload/tag";
  fs::create_symlink("tag", tag);  // a loop: opening it fails, renaming onto it does not
  // Succeeds by writing a temporary "tag.upload" and renaming it over the link; the checks below
  // find a regular file and no temporary left behind.
  ASSERT_FALSE(up->SetTag(ctx, "looped"));
  EXPECT_FALSE(fs::is_symlink(tag));
  EXPECT_EQ(ReadText(tag), "looped");
  EXPECT_FALSE(fs::exists(base / "vm_dir/tpl/0.upload/tag.upload"));
}

TEST_F(LayoutTest, RefusedNamesTouchNothingOnDisk) {
  auto vm = *d.vms->Create(ctx, "tpl", "amd64");
  auto up = *vm->NewVersion(ctx);
  // A file at the base, outside both stores, which any escaping name would reach.
  WriteText(base / "victim", "keep");
  auto before = Tree(base);
  // Calls returning an error give a non-empty one; calls returning a Result give no value.
  EXPECT_TRUE(d.vms->Delete(ctx, ".."));
  EXPECT_FALSE(d.vms->Create(ctx, "../escape", "amd64").has_value());
  EXPECT_FALSE(d.images->OpenFileForWriting(ctx, "../victim").has_value());
  EXPECT_TRUE(d.images->Delete(ctx, "../victim"));
  // Three levels up from vm_dir/tpl/0.upload is the base itself, where victim lies.
  EXPECT_FALSE(up->OpenFileForWriting(ctx, "../../../victim").has_value());
  EXPECT_FALSE(d.vms->OpenReader(ctx, "../victim").has_value());
  // Equal trees also show that no directory was created on the way.
  EXPECT_EQ(Tree(base), before);
  EXPECT_EQ(ReadText(base / "victim"), "keep");
  EXPECT_FALSE(fs::exists(base / "escape"));
}

}  // namespace
}  // namespace disk
