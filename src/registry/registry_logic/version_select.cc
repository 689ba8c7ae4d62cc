// Selecting one version of a template for a pull, a configuration read or a download path.
#include "klog/klog.h"
#include "platform/fmt/fmt.h"
#include "registry/registry_logic/registry_logic.h"

namespace registry_logic {

namespace {

errors::Error noVersions(const std::string& id) { return errors::Make<NoVmVersionsError>(id); }

// The version with that number, else the first with that tag, else the latest committed one.
errors::Result<dao::Version> selectVersion(const context::Context& ctx, const dao::VM& vm,
                                           const std::string& tag, int64_t number) {
  const std::string id = vm.Storage()->ID();
  if (number >= 0) {
    auto version = vm.GetVersionByNumber(ctx, number);
    if (!version) return std::unexpected(noVersions(id));
    return version;
  }
  auto versions = vm.Versions(ctx);
  if (!versions) return std::unexpected(versions.error());
  if (versions->empty()) return std::unexpected(noVersions(id));
  if (!tag.empty()) {
    for (dao::Version& version : *versions) {
      auto version_tag = version.Storage()->Tag(ctx);
      if (!version_tag) return std::unexpected(noVersions(id));
      if (*version_tag == tag) return version;
    }
  }
  for (auto it = versions->rbegin(); it != versions->rend(); ++it) {
    auto uploading = it->Storage()->IsUploading(ctx);
    if (uploading && !*uploading) return *it;
  }
  return std::unexpected(noVersions(id));
}

}  // namespace

errors::Result<VmVersion> RegistryLogic::GetVersion(const context::Context& ctx,
                                                    const std::string& id, const std::string& tag,
                                                    int64_t number) {
  if (errors::Error err = CheckVmId(id)) return std::unexpected(err);
  // Under the template's lock: recording a computed size never writes into a version that a
  // revert is taking away.
  std::lock_guard lock(GetLock(id));
  auto vm = VMsBackend().Get(ctx, id);
  if (!vm) return std::unexpected(vm.error());
  auto version = selectVersion(ctx, *vm, tag, number);
  if (!version) return std::unexpected(version.error());
  auto record = DAOVersionToVMVersion(ctx, *version);
  if (!record) return std::unexpected(record.error());
  if (!*record) return std::unexpected(noVersions(id));
  return std::move(**record);
}

errors::Error RegistryLogic::TouchLastPull(const context::Context& ctx, const std::string& id,
                                           const std::string& tag, int64_t number) {
  if (errors::Error err = CheckVmId(id)) return err;
  // Under the template's lock, and only on a version still in sight: the pull time is never
  // written into a version that a revert or deletion is taking away.
  std::lock_guard lock(GetLock(id));
  auto vm = VMsBackend().Get(ctx, id);
  if (!vm) return vm.error();
  auto version = selectVersion(ctx, *vm, tag, number);
  if (!version) return version.error();
  return version->Storage()->SetLastPull(ctx, Now());
}

errors::Result<std::string> RegistryLogic::GetDownloadPath(const context::Context& ctx,
                                                           const std::string& object_type,
                                                           const std::string& file_name,
                                                           const std::string& id, int64_t number) {
  if (file_name.empty()) return std::unexpected(errors::Make<FileNotFoundError>());
  if (object_type == "image_file") return ImageBackend().Storage()->GetDownloadPath(file_name);
  if (object_type == "state_file") return SFBackend().Storage()->GetDownloadPath(file_name);
  if (object_type != "vm_file") return std::unexpected(errors::Make<FileNotFoundError>());
  if (errors::Error err = CheckVmId(id)) return std::unexpected(err);
  auto vm = VMsBackend().Storage()->Get(ctx, id);
  if (!vm) return std::unexpected(vm.error());
  auto version = (*vm)->GetVersionByNumber(ctx, number);
  if (!version) return std::unexpected(version.error());
  return (*version)->GetDownloadPath(ctx, file_name);
}

}  // namespace registry_logic
