#include "registry/registry_logic/registry_logic.h"

#include <atomic>

#include "klog/klog.h"
#include "platform/fmt/fmt.h"
#include "platform/sync/map.h"
#include "registry/backend/dao/reg_cache.h"
#include "registry/backend/disk/backend.h"
#include "registry/backend/disk/disk_provider.h"
#include "registry/backend/disk/flags.h"
#include "registry/backend/disk/image_backend.h"
#include "registry/registry_logic/internal.h"

namespace registry_logic {

namespace {

// Written by Init (or SetBackend) before requests are served, read-only afterwards.
struct state {
  std::string backendType;
  std::optional<dao::VMBackend> vms;
  std::optional<dao::ImageBackend> images;
  std::optional<dao::ImageBackend> stateFiles;
  std::optional<FileReaderManager> fileReader;
  storage::NowFunc now = storage::SystemNow;
};

state& current() {
  static state* s = new state();
  return *s;
}

std::atomic<int64_t> ttlNanos{std::chrono::nanoseconds(std::chrono::seconds(30)).count()};
std::atomic<int> concurrency{10};

platform::sync::Map<std::string, std::shared_ptr<std::mutex>>& lockMap() {
  static auto* locks = new platform::sync::Map<std::string, std::shared_ptr<std::mutex>>();
  return *locks;
}

}  // namespace

errors::Error Init(const BackendConfig& config) {
  if (config.BackendType == "s3") {
    return fmt::Errorf("S3: %w", errors::New("the S3 backend is not supported yet"));
  }
  if (config.BackendType != "disk") {
    return fmt::Errorf("unsupported backend type %s", config.BackendType);
  }
  std::shared_ptr<disk::DiskProvider> provider = disk::GetDiskProvider();
  auto images = disk::NewImageBackend(provider, disk::ImageDirPath());
  if (!images) return images.error();
  auto state_files = disk::NewImageBackend(provider, disk::StateFileDirPath());
  if (!state_files) return state_files.error();
  auto vms = disk::NewDiskBackend(provider, *images, *state_files, disk::VmDirPath());
  if (!vms) return vms.error();
  klog::Infof("Initialized %q backend", config.BackendType);
  SetBackend(config.BackendType, dao::VMBackend(*vms, *images, *state_files));
  return {};
}

void SetBackend(std::string backend_type, dao::VMBackend backend, storage::NowFunc now) {
  state& s = current();
  s.backendType = std::move(backend_type);
  s.images.emplace(backend.ImgBackend());
  s.stateFiles.emplace(backend.SfBackend());
  s.vms.emplace(std::move(backend));
  s.now = std::move(now);
  s.fileReader.emplace();
  s.fileReader->Register(std::make_shared<FileStoreOf<dao::ImageBackend>>(*s.images));
  s.fileReader->Register(std::make_shared<FileStoreOf<dao::ImageBackend>>(*s.stateFiles));
  s.fileReader->Register(std::make_shared<FileStoreOf<dao::VMBackend>>(*s.vms));
}

const std::string& BackendType() { return current().backendType; }
dao::VMBackend& VMsBackend() { return *current().vms; }
dao::ImageBackend& ImageBackend() { return *current().images; }
dao::ImageBackend& SFBackend() { return *current().stateFiles; }
FileReaderManager& FileReader() { return *current().fileReader; }
storage::Time Now() { return current().now(); }

void SetVmListCacheTTL(std::chrono::nanoseconds ttl) {
  if (auto v = klog::V(5)) v.Infof("setting vm list cache ttl to %s", ttl);
  ttlNanos = ttl.count();
}

void SetVmListConcurrency(int n) {
  if (auto v = klog::V(5)) v.Infof("setting vm list concurrency to %d", n);
  concurrency = n;
}

std::chrono::nanoseconds listVmsTTL() { return std::chrono::nanoseconds(ttlNanos.load()); }
int listVmsConcurrency() { return concurrency.load(); }

std::mutex& GetLock(const std::string& key) {
  if (auto found = lockMap().Load(key)) return **found;
  return *lockMap().LoadOrStore(key, std::make_shared<std::mutex>()).first;
}

void InvalidateCache() { dao::GetRegCache().Invalidate(); }

storage::Capacity GetDiskInfo(const context::Context& ctx) { return VMsBackend().DiskInfo(ctx); }

}  // namespace registry_logic
