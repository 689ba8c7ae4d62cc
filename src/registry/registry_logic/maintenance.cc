// Start-up repair of pull and push times, and architecture changes.
#include "klog/klog.h"
#include "platform/fmt/fmt.h"
#include "registry/registry_logic/registry_logic.h"

namespace registry_logic {

namespace {

// Gives a committed version without a last pull or last push time its last change as that time.
// Uploads are left alone: a marker written into an upload directory would date its heartbeat to
// now and make a crashed upload look alive.
void repairTimes(const context::Context& ctx, const std::string& id, dao::Version& version) {
  const int64_t number = version.Number();
  auto uploading = version.IsUploading(ctx);
  if (!uploading) {
    klog::Errorf("failed to check upload state for vmId %q version %d: %s", id, number,
                 uploading.error());
    return;
  }
  if (*uploading) return;
  auto last_pull = version.GetLastPull(ctx);
  if (!last_pull) {
    klog::Errorf("failed to get last pull time for vmId %q version %d: %s", id, number,
                 last_pull.error());
    return;
  }
  auto last_push = version.GetLastPush(ctx);
  if (!last_push) {
    klog::Errorf("failed to get last push time for vmId %q version %d: %s", id, number,
                 last_push.error());
    return;
  }
  if (*last_pull != 0 && *last_push != 0) return;
  auto modified = version.LastUpdated(ctx);
  if (!modified) {
    klog::Errorf("failed to get mod time for vmId %q version %d: %s", id, number, modified.error());
    return;
  }
  auto tag = version.Tag(ctx);
  if (!tag) {
    klog::Errorf("failed to get tag for vmId %q version %d: %s", id, number, tag.error());
    return;
  }
  if (*last_pull == 0) {
    if (errors::Error err = version.SetLastPull(ctx, *modified)) {
      klog::Errorf("failed to set last pull time for vmId %q, version %d, tag %q: %s", id, number,
                   *tag, err);
    }
  }
  if (*last_push == 0) {
    if (errors::Error err = version.SetLastPush(ctx, *modified)) {
      klog::Errorf("failed to set last push time for vmId %q, version %d, tag %q: %s", id, number,
                   *tag, err);
    }
  }
}

}  // namespace

errors::Error RegistryLogic::InitializeLastPullAndPush(const context::Context& ctx) {
  klog::Info("Initializing last pull and push times");
  auto vms = VMsBackend().List(ctx);
  if (!vms) return vms.error();
  for (dao::VM& vm : *vms) {
    auto versions = vm.Versions(ctx);
    if (!versions) return versions.error();
    for (dao::Version& version : *versions) repairTimes(ctx, vm.ID(), version);
  }
  return {};
}

errors::Error RegistryLogic::ChangeTemplateArch(const context::Context& ctx, const std::string& id,
                                                const std::string& arch) {
  if (errors::Error err = CheckVmId(id)) return err;
  std::lock_guard lock(GetLock(id));
  auto vm = VMsBackend().Get(ctx, id);
  errors::Error err;
  if (!vm) {
    err = errors::As<storage::NotFoundError>(vm.error()) ? errors::Make<NoSuchTemplate>(id)
                                                         : vm.error();
  } else {
    err = vm->SetArch(ctx, arch);
  }
  InvalidateCache();
  return err;
}

}  // namespace registry_logic
