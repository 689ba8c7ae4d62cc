/*
 * Builds the registry logic over a disk or S3 backend and wires its shared parts together. The
 * constructor registers the image, state-file and template stores with the file reader, and
 * SetCoordinator hooks changes reported by other processes into the object cache. Template and
 * shared-file changes take a local mutex first and then the coordinator's lock of the same name.
 * Cache lifetime, listing concurrency and upload heartbeat sit in atomics, so setters and readers
 * need no lock.
 */
#include "registry/registry_logic/registry_logic.h"

#include <boost/algorithm/string/erase.hpp>

#include "internal/backend/s3/backend.h"
#include "klog/klog.h"
#include "platform/fmt/fmt.h"
#include "platform/path/path.h"
#include "registry/backend/disk/backend.h"
#include "registry/backend/disk/disk_provider.h"
#include "registry/backend/disk/flags.h"
#include "registry/backend/disk/image_backend.h"
#include "registry/registry_logic/disk_version_builder.h"
#include "registry/registry_logic/s3_version_builder.h"

namespace registry_logic {

// The S3 branch builds the template store and both image stores from one backend object; only its
// creation can fail.
errors::Result<std::unique_ptr<RegistryLogic>> Init(const BackendConfig& config) {
  if (config.BackendType == "s3") {
    auto backend = internal::backend::s3::NewBackend(&config.S3);
    if (!backend) return std::unexpected(fmt::Errorf("S3: %w", backend.error()));
    auto vms = (*backend)->NewVMsBackend(context::Background());
    auto images = (*backend)->NewImageBackend(config.S3.ImagesDir);
    auto state_files = (*backend)->NewImageBackend(config.S3.StateFilesDir);
    klog::Infof("Initialized %q backend", config.BackendType);
    return std::make_unique<RegistryLogic>(config.BackendType, vms, images, state_files);
  }
  if (config.BackendType != "disk") {
    return std::unexpected(fmt::Errorf("unsupported backend type %s", config.BackendType));
  }
  // One provider backs all three disk stores; the image and state-file stores come first because
  // the template store is built over them.
  std::shared_ptr<disk::DiskProvider> provider = disk::GetDiskProvider();
  auto images = disk::NewImageBackend(provider, disk::ImageDirPath());
  if (!images) return std::unexpected(images.error());
  auto state_files = disk::NewImageBackend(provider, disk::StateFileDirPath());
  if (!state_files) return std::unexpected(state_files.error());
  auto vms = disk::NewDiskBackend(provider, *images, *state_files, disk::VmDirPath());
  if (!vms) return std::unexpected(vms.error());
  klog::Infof("Initialized %q backend", config.BackendType);
  auto logic = std::make_unique<RegistryLogic>(config.BackendType, *vms, *images, *state_files);
  // Only the disk store gets a root, so S3 error texts reach clients unchanged.
  logic->SetStoreRoot(provider->BasePath);
  return logic;
}

// now_ is declared before vms_ and cache_, so it is set before they copy it; reordering those
// members would hand them an empty clock.
RegistryLogic::RegistryLogic(std::string backend_type, std::shared_ptr<storage::VMBackend> vms,
                             std::shared_ptr<storage::ImageBackend> images,
                             std::shared_ptr<storage::ImageBackend> state_files,
                             storage::NowFunc now)
    : backendType_(std::move(backend_type)),
      now_(std::move(now)),
      vms_(std::move(vms), std::move(images), std::move(state_files), dao::Env{.now = now_}),
      cache_(now_),
      coordinator_(std::make_shared<LocalCoordinator>()) {
  // Downloads resolve through these registrations: image store, state-file store, then the
  // template store.
  fileReader_.Register(
      std::make_shared<FileStoreOf<storage::ImageBackend>>(vms_.ImgBackend().Storage()));
  fileReader_.Register(
      std::make_shared<FileStoreOf<storage::ImageBackend>>(vms_.SfBackend().Storage()));
  fileReader_.Register(std::make_shared<FileStoreOf<storage::VMBackend>>(vms_.Storage()));
}

// The callback captures this, and the coordinator is shared and may outlive the logic, so it is
// detached here.
RegistryLogic::~RegistryLogic() { coordinator_->OnChange(nullptr); }

// The old coordinator is detached first so it can no longer call into this object once replaced.
void RegistryLogic::SetCoordinator(std::shared_ptr<Coordinator> coordinator) {
  coordinator_->OnChange(nullptr);
  coordinator_ = std::move(coordinator);
  // InvalidateCache rather than Changed, because Changed would report the change to the
  // coordinator again.
  coordinator_->OnChange([this](const std::string& id) {
    InvalidateCache();
    vms_.Storage()->ChangedElsewhere(id);
  });
}

// Example: "/srv/store" gives the prefix "/srv/store/".
void RegistryLogic::SetStoreRoot(const std::string& root) {
  std::string clean = path::Clean(root);
  // Paths under "." are relative already; under "/" every path would lose its leading slash.
  storeRootPrefix_ = clean == "." || clean == "/" ? "" : clean + "/";
}

// Every occurrence of the prefix is erased: "open /srv/store/vms/a" becomes "open vms/a".
std::string RegistryLogic::ClientText(const errors::Error& err) const {
  std::string text = err.Message();
  if (storeRootPrefix_.empty()) return text;
  boost::algorithm::erase_all(text, storeRootPrefix_);
  return text;
}

void RegistryLogic::SetVmListCacheTTL(std::chrono::nanoseconds ttl) {
  if (auto v = klog::V(5)) v.Infof("setting vm list cache ttl to %s", ttl);
  ttlNanos_ = ttl.count();
}

void RegistryLogic::SetVmListConcurrency(int n) {
  if (auto v = klog::V(5)) v.Infof("setting vm list concurrency to %d", n);
  concurrency_ = n;
}

std::chrono::nanoseconds RegistryLogic::UploadHeartbeat() const {
  return std::chrono::nanoseconds(heartbeatNanos_.load());
}

void RegistryLogic::SetUploadHeartbeat(std::chrono::nanoseconds period) {
  if (auto v = klog::V(5)) v.Infof("setting upload heartbeat to %s", period);
  heartbeatNanos_ = period.count();
}

std::chrono::nanoseconds RegistryLogic::listVmsTTL() const {
  return std::chrono::nanoseconds(ttlNanos_.load());
}
int RegistryLogic::listVmsConcurrency() const { return concurrency_.load(); }

// The common case is a plain lookup; LoadOrStore settles a race on a new key so both callers get
// the same mutex. Entries are never erased, so the reference stays valid.
std::mutex& RegistryLogic::GetLock(const std::string& key) {
  if (auto found = lockMap_.Load(key)) return **found;
  return *lockMap_.LoadOrStore(key, std::make_shared<std::mutex>()).first;
}

namespace {

// The local mutex, then the coordinator's lock of name.
errors::Result<FleetLock> lockBoth(const context::Context& ctx, std::mutex& local,
                                   Coordinator& coordinator, const std::string& name) {
  // The local mutex is held before the coordinator is asked; if it refuses, held is destroyed on
  // return and the local lock released. Members are destroyed in reverse order, so shared goes
  // before local.
  FleetLock held{.local = std::unique_lock(local), .shared = nullptr};
  auto shared = coordinator.Lock(ctx, name);
  if (!shared) return std::unexpected(shared.error());
  held.shared = std::move(*shared);
  return held;
}

}  // namespace

errors::Result<FleetLock> RegistryLogic::LockTemplate(const context::Context& ctx,
                                                      const std::string& id) {
  // Example: id "abc" is locked as "template/abc" across processes.
  return lockBoth(ctx, GetLock(id), *coordinator_, "template/" + id);
}

errors::Result<FleetLock> RegistryLogic::LockSharedFiles(const context::Context& ctx) {
  return lockBoth(ctx, sharedFilesMu_, *coordinator_, "shared-files");
}

void RegistryLogic::InvalidateCache() { cache_.Invalidate(); }

void RegistryLogic::Changed(const context::Context& ctx, const std::string& id) {
  // This process's cache is emptied before the others are told.
  InvalidateCache();
  coordinator_->Changed(ctx, id);
}

errors::Result<bool> RegistryLogic::PushRunning(const context::Context& ctx,
                                                const std::string& id) {
  return coordinator_->PushRunning(ctx, id);
}

storage::Capacity RegistryLogic::GetDiskInfo(const context::Context& ctx) {
  return vms_.Storage()->DiskInfo(ctx);
}

// The builder keeps a reference to this logic and must not outlive it.
errors::Result<std::unique_ptr<VersionBuilder>> RegistryLogic::NewVersionBuilder() {
  if (backendType_ == "s3") return std::make_unique<S3VersionBuilder>(*this);
  if (backendType_ == "disk") return std::make_unique<DiskVersionBuilder>(*this);
  return std::unexpected(fmt::Errorf("unsupported backend type: %s", backendType_));
}

}  // namespace registry_logic
