/*
 * Tests VMBackend, which wraps the disk template store and derives sizes, times and architecture
 * for templates and their versions. The fixture builds a fresh set of disk stores and can wrap the
 * image store in FailingStore so that chosen names fail to open. The backend gets an Env whose
 * clock reads the fixture's now and whose sizeCacher is shared. Push writes the images and
 * state_files lists of a new version and commits it unless told not to, so each test can lay out
 * versions and then check sums, caching, failure and cancellation.
 */
#include "registry/backend/dao/vm_backend.h"

#include <gtest/gtest.h>

#include <set>

#include "registry/backend/disk/disk_fixture.h"
#include "registry/storage/wrappers.h"

namespace dao {
namespace {

using namespace disk::testing;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// An image store that forwards to another and fails to open the names it is told to.
class FailingStore : public storage::ImageBackendWrapper {
 public:
  FailingStore(std::shared_ptr<storage::ImageBackend> target, std::set<std::string> failing)
      : ImageBackendWrapper(std::move(target)), failing_(std::move(failing)) {}
  errors::Result<std::unique_ptr<storage::Stream>> OpenReader(const context::Context& ctx,
                                                              const std::string& name) override {
    // Only the listed names fail; every other call goes to the wrapped store.
    if (failing_.contains(name)) return std::unexpected(errors::New("disk on fire"));
    return ImageBackendWrapper::OpenReader(ctx, name);
  }

 private:
  std::set<std::string> failing_;
};

class DaoTest : public ::testing::Test {
 protected:
  // A non-empty set wraps the image store so those names fail to open; the state-file store is
  // never wrapped.
  VMBackend Backend(std::set<std::string> failing_images = {}) {
    std::shared_ptr<storage::ImageBackend> images = d.images;
    if (!failing_images.empty()) {
      images = std::make_shared<FailingStore>(images, std::move(failing_images));
    }
    return VMBackend(d.vms, images, d.stateFiles, Env{[this] { return now; }, sizes});
  }

  void Store(disk::ImageBackend& store, const std::string& name, size_t size) {
    auto w = *store.OpenFileForWriting(ctx, name);
    ASSERT_FALSE(w->Write(std::string(size, 'x').data(), size));
    ASSERT_FALSE(w->Close());
  }

  // Pushes a version listing the given names; committed unless told otherwise.
  void Push(const VM& vm, const std::string& images, const std::string& state_files,
            bool commit = true, int64_t push_seconds = 0) {
    auto up = *vm.Storage()->NewVersion(ctx);
    for (auto [name, content] : {std::pair{"images", images}, {"state_files", state_files}}) {
      auto w = *up->OpenFileForWriting(ctx, name);
      ASSERT_FALSE(w->Write(content.data(), content.size()));
      ASSERT_FALSE(w->Close());
    }
    // A zero time leaves the push time unset.
    if (push_seconds != 0) {
      ASSERT_FALSE(up->SetLastPush(ctx, storage::Time(seconds(push_seconds))));
    }
    if (commit) {
      ASSERT_FALSE(up->Commit(ctx));
    }
  }

  context::Context ctx = context::Background();
  storage::Time now{seconds(1'800'000'000)};
  std::shared_ptr<sizeCacher> sizes = std::make_shared<sizeCacher>();
  DiskStores d = MakeDiskStores();
};

TEST_F(DaoTest, TemplateWithoutCommittedVersions) {
  VMBackend backend = Backend();
  VM empty = *backend.Create(ctx, "empty", "arm64");
  EXPECT_EQ(*empty.GetSize(ctx), 0);
  EXPECT_EQ(*empty.GetLastPull(ctx), 0);
  EXPECT_EQ(*empty.GetLastPush(ctx), 0);
  // With no committed version, the last update equals the fixture's now.
  EXPECT_EQ(empty.LastUpdated(ctx), now);
  EXPECT_EQ(*empty.GetArch(ctx), "arm64");  // recorded by the wrapper's Create

  Store(*d.images, "a.img", 100);
  VM uploading = *backend.Create(ctx, "uploading", "amd64");
  // The uncommitted version's image is not counted in the size, yet its push time is reported by
  // GetLastPush.
  Push(uploading, "a.img\n", "", /*commit=*/false, /*push_seconds=*/1'700'000'000);
  EXPECT_EQ(*uploading.CalculateSize(ctx), 0);
  EXPECT_EQ(*uploading.GetLastPush(ctx), 1'700'000'000);
}

TEST_F(DaoTest, SharedFilesCountOncePerTemplateAndMissingOnesCountZero) {
  Store(*d.images, "a.img", 100);
  Store(*d.images, "b.img", 10);
  Store(*d.stateFiles, "s1", 5);
  VMBackend backend = Backend();
  VM vm = *backend.Create(ctx, "t", "amd64");
  Push(vm, "a.img\nb.img\nmissing.img\n", "s1\n");
  Push(vm, "a.img\na.img\n", "s1\n\n");
  Push(vm, "huge-but-uploading.img\n", "", /*commit=*/false);

  auto versions = *vm.Versions(ctx);
  // Version 0 is a.img 100 + b.img 10 + s1 5, with missing.img counting zero, giving 115. Version
  // 1 lists a.img twice: 100 + 100 + 5 = 205. The template total counts each distinct file once
  // over its committed versions, so a.img, b.img and s1 give 115, and the uploading version adds
  // nothing.
  EXPECT_EQ(*versions[0].GetSize(ctx), 115);
  EXPECT_EQ(*versions[1].GetSize(ctx), 205);  // not de-duplicated within a version
  EXPECT_EQ(*vm.GetSize(ctx), 115);
  EXPECT_EQ(*vm.Storage()->GetSize(ctx), 115);  // recorded
  EXPECT_EQ(*versions[1].Storage()->GetSize(ctx), 205);
}

TEST_F(DaoTest, CachedSizeIsServedUntilTheLatestVersionChanges) {
  VMBackend backend = Backend();
  VM vm = *backend.Create(ctx, "t", "amd64");
  Push(vm, "", "");
  ASSERT_FALSE(vm.Storage()->SetSize(ctx, 777));
  // The first GetSize returns the recorded 777 and caches it against the modification time of the
  // latest version's directory.
  EXPECT_EQ(*vm.GetSize(ctx), 777);  // the record, no computation
  ASSERT_FALSE(vm.Storage()->SetSize(ctx, 999));
  EXPECT_EQ(*vm.GetSize(ctx), 777);  // the cache, while the version is unchanged

  const fs::path dir = d.dir->path() / "vm_dir/t/0";
  // Advancing that time by one nanosecond makes the cached entry miss, so the new record, 999, is
  // read.
  SetMtimeNanos(dir, MtimeNanos(dir) + 1);
  EXPECT_EQ(*vm.GetSize(ctx), 999);
  ASSERT_FALSE(vm.Storage()->InvalidateSize(ctx));
  // With the record removed and the cache missing again, the size is computed from the version's
  // lists, which are empty.
  SetMtimeNanos(dir, MtimeNanos(dir) + 1);
  EXPECT_EQ(*vm.GetSize(ctx), 0);  // computed again: no files
}

TEST_F(DaoTest, SizeComputationStopsAtTheFirstFailureWithoutLeavingTasksBehind) {
  std::string many;
  // Two versions each list 5000 images and state files, and img1 fails to open, so the computation
  // fails partway.
  for (int i = 0; i < 5000; ++i) many += "img" + std::to_string(i) + "\n";
  Store(*d.images, "img0", 1);
  VMBackend backend = Backend({"img1"});
  VM vm = *backend.Create(ctx, "t", "amd64");
  Push(vm, many, many);
  Push(vm, many, many);
  auto size = vm.CalculateSize(ctx);
  ASSERT_FALSE(size.has_value());
  EXPECT_EQ(size.error().Message(), "disk on fire");
  auto recorded = vm.GetSize(ctx);
  // A failed computation records nothing, so GetSize, which otherwise computes when no size is
  // recorded, reports the error too.
  ASSERT_FALSE(recorded.has_value());  // nothing recorded after a failure
  EXPECT_FALSE(vm.Storage()->GetSize(ctx).has_value());

  // A version whose state-file list cannot be read fails the template's computation. Its images
  // avoid the failing one, so that the missing list is the only fault.
  VM broken = *backend.Create(ctx, "broken", "amd64");
  Push(broken, "img0\n", "");
  // Deleting the committed version's state_files list makes reading it fail with a not-found
  // error, which the computation passes on.
  std::filesystem::remove(d.dir->path() / "vm_dir/broken/0/state_files");
  auto err = broken.CalculateSize(ctx);
  ASSERT_FALSE(err.has_value());
  EXPECT_NE(errors::As<storage::NotFoundError>(err.error()), nullptr);
}

TEST_F(DaoTest, SizeComputationEndsWithItsContext) {
  Store(*d.images, "a.img", 7);
  VMBackend backend = Backend();
  VM vm = *backend.Create(ctx, "t", "amd64");
  Push(vm, "a.img\n", "");
  auto [ended, cancel] = context::WithCancel(ctx);
  // The context is cancelled before the call, so the result is the context's own error; the same
  // template then computes 7 with a live context.
  cancel();
  auto size = vm.CalculateSize(ended);
  ASSERT_FALSE(size.has_value());  // never a partial sum
  EXPECT_EQ(size.error().Message(), ended.Err().Message());
  EXPECT_EQ(*vm.CalculateSize(ctx), 7);
}

TEST_F(DaoTest, LastPullAndPushAreTheMaximumOverAllVersions) {
  VMBackend backend = Backend();
  VM vm = *backend.Create(ctx, "t", "amd64");
  Push(vm, "", "", true, 300);
  Push(vm, "", "", true, 100);
  Push(vm, "", "", false, 500);
  auto versions = *vm.Versions(ctx);
  // Last pull is set on version 1 (50 s) and version 0 (40 s), and the maximum, 50, wins. Last
  // push takes 500 from the uncommitted version over 300 and 100.
  ASSERT_FALSE(versions[1].Storage()->SetLastPull(ctx, storage::Time(seconds(50))));
  ASSERT_FALSE(versions[0].Storage()->SetLastPull(ctx, storage::Time(seconds(40))));
  EXPECT_EQ(*vm.GetLastPush(ctx), 500);
  EXPECT_EQ(*vm.GetLastPull(ctx), 50);
  // A version reaches back to its template, here from the uploading version.
  EXPECT_EQ(versions[2].Vm().Storage()->ID(), "t");
}

TEST_F(DaoTest, ArchitectureDefaultsToAmd64) {
  VMBackend backend = Backend();
  // Created directly on the disk store, the template has no architecture recorded, so the backend
  // falls back to amd64 while the store itself reports an empty string.
  ASSERT_TRUE(d.vms->Create(ctx, "bare", "ignored").has_value());
  VM vm = *backend.Get(ctx, "bare");
  EXPECT_EQ(*vm.GetArch(ctx), "amd64");
  EXPECT_EQ(*vm.Storage()->GetArch(ctx), "");
  auto missing = backend.Get(ctx, "none");
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(errors::As<storage::NotFoundError>(missing.error()), nullptr);
}

TEST_F(DaoTest, FileExistsTellsMissingFromBroken) {
  Store(*d.images, "a.img", 3);
  Store(*d.images, "bad.img", 3);
  ImageBackend images = Backend({"bad.img"}).ImgBackend();
  EXPECT_EQ(*images.GetFileSize(ctx, "a.img"), 3);
  EXPECT_TRUE(*images.FileExists(ctx, "a.img"));
  EXPECT_FALSE(*images.FileExists(ctx, "none.img"));
  // A missing file is a plain false, but a file that exists and fails to open is an error, not
  // false.
  EXPECT_FALSE(images.FileExists(ctx, "bad.img").has_value());
}

}  // namespace
}  // namespace dao
