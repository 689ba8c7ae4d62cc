// The template record of GetVm and the version record it is built from.
#include "klog/klog.h"
#include "platform/fmt/fmt.h"
#include "platform/sync/group.h"
#include "registry/backend/dao/reg_cache.h"
#include "registry/registry_logic/internal.h"
#include "registry/registry_logic/registry_logic.h"

namespace registry_logic {

// Builds the uncached template record: name, size, architecture and pull and push times, then
// every version, converted concurrently. An empty name is answered as a missing template. Versions
// still uploading convert to nothing and are left out.
errors::Result<VM> RegistryLogic::buildVm(const context::Context& ctx, const std::string& id) {
  auto vm = lookup(ctx, id);
  // The %w wrap keeps the cause in the error tree, where GetVm looks for storage::NotFoundError.
  if (!vm)
    return std::unexpected(fmt::Errorf("failed to get VM %s from backend: %w", id, vm.error()));
  auto versions = vm->Versions(ctx);
  if (!versions) {
    return std::unexpected(
        fmt::Errorf("failed to get VM %s versions from backend: %w", id, versions.error()));
  }
  auto name = vm->Storage()->Name(ctx);
  if (!name) {
    return std::unexpected(
        fmt::Errorf("failed to get VM %s Name from backend: %w", id, name.error()));
  }
  if (name->empty()) {
    klog::Error("failed to get VM " + id + " No name found");
    return std::unexpected(errors::Make<VmNotFoundError>(id));
  }
  auto size = vm->GetSize(ctx);
  if (!size) {
    return std::unexpected(
        fmt::Errorf("failed to get VM %s Size from backend: %w", id, size.error()));
  }
  auto arch = vm->GetArch(ctx);
  if (!arch) {
    return std::unexpected(
        fmt::Errorf("failed to get VM %s arch from backend: %w", id, arch.error()));
  }
  auto last_pull = vm->GetLastPull(ctx);
  if (!last_pull) return std::unexpected(last_pull.error());
  auto last_push = vm->GetLastPush(ctx);
  if (!last_push) return std::unexpected(last_push.error());

  // The versions are read at the same time, at most listVmsConcurrency at once; the first
  // version in order that cannot be read is the answer.
  std::vector<errors::Result<std::optional<VmVersion>>> converted(versions->size());
  platform::sync::Group group;
  // The limit is at least 1, so a concurrency setting of 0 or less still runs the versions one at
  // a time.
  group.SetLimit(std::max(1, listVmsConcurrency()));
  for (size_t i = 0; i < versions->size(); ++i) {
    // Each task writes only its own slot and returns no error, so failures stay in the slots and
    // are checked in order below. The captured references stay valid because Wait returns before
    // they go out of scope.
    group.Go([this, &ctx, &version = (*versions)[i], &slot = converted[i]] {
      slot = DAOVersionToVMVersion(ctx, version);
      return errors::Error();
    });
  }
  group.Wait();
  // Versions is filled below in the order the backend listed them.
  VM record{id, *name, {}, *size, *arch, *last_pull, *last_push};
  for (size_t i = 0; i < versions->size(); ++i) {
    if (!converted[i]) {
      return std::unexpected(fmt::Errorf("failed to get VM %s version number %d: %w", id,
                                         (*versions)[i].Storage()->Number(), converted[i].error()));
    }
    if (*converted[i]) record.Versions.push_back(std::move(*converted[i].value()));
  }
  return record;
}

// A cached record is returned under the template's lock. Otherwise the cache generation is read
// before the build and passed, together with the listVmsTTL lifetime, to InsertObject.
errors::Result<std::shared_ptr<const VM>> RegistryLogic::GetVm(const context::Context& ctx,
                                                               const std::string& id) {
  if (errors::Error err = CheckVmId(id)) return std::unexpected(err);
  std::lock_guard lock(GetLock(id));
  const std::string key = "getvm/" + id;
  dao::RegCache& cache = cache_;
  if (auto cached = cache.GetObject<VM>(key)) {
    if (auto v = klog::V(1)) v.Infof("Getting vm %s from cache", id);
    return cached;
  }
  const uint64_t generation = cache.Generation();
  auto record = buildVm(ctx, id);
  if (!record) {
    // A not-found error anywhere in the tree, including one wrapped by buildVm, becomes
    // VmNotFoundError; other errors pass through.
    if (errors::As<storage::NotFoundError>(record.error())) {
      return std::unexpected(errors::Make<VmNotFoundError>(id));
    }
    return std::unexpected(record.error());
  }
  std::shared_ptr<const VM> answer = std::make_shared<const VM>(std::move(*record));
  cache.InsertObject(key, answer, listVmsTTL(), generation);
  return answer;
}

// A version still uploading gives nothing, so callers can skip it; the tag is read only for
// committed versions.
errors::Result<std::optional<std::string>> RegistryLogic::CommittedTag(const context::Context& ctx,
                                                                       storage::Version& stored) {
  auto uploading = stored.IsUploading(ctx);
  if (!uploading) return std::unexpected(uploading.error());
  if (*uploading) return std::nullopt;
  auto tag = stored.Tag(ctx);
  if (!tag) {
    return std::unexpected(
        fmt::Errorf("could not get tag for version number %d: %w", stored.Number(), tag.error()));
  }
  return std::move(*tag);
}

// Converts a committed version into the API record, or into nothing while it uploads. Config,
// NVRAM, state file and creation date are read without error checks. A failed read of any other
// field fails the conversion, some of them wrapped with the version number.
errors::Result<std::optional<VmVersion>> RegistryLogic::DAOVersionToVMVersion(
    const context::Context& ctx, const dao::Version& version) {
  storage::Version& stored = *version.Storage();
  auto tag = CommittedTag(ctx, stored);
  if (!tag) return std::unexpected(tag.error());
  if (!*tag) return std::nullopt;
  const int64_t number = stored.Number();
  VmVersion record;
  record.Tag = std::move(**tag);
  record.Number = number;
  record.ConfigFile = stored.GetConfigFile(ctx);
  record.NvRamFile = stored.GetNVRAMFile();
  record.StateFile = stored.GetStateFile(ctx);
  record.CreationDate = storage::UnixSeconds(stored.GetCreationDate(ctx));
  auto images = stored.GetImages(ctx);
  if (!images) {
    return std::unexpected(
        fmt::Errorf("could not get images for version number %d: %w", number, images.error()));
  }
  record.Images = std::move(*images);
  auto state_files = stored.GetStateFiles(ctx);
  if (!state_files) {
    return std::unexpected(fmt::Errorf("could not get state files for version number %d: %w",
                                       number, state_files.error()));
  }
  record.StateFiles = std::move(*state_files);
  auto description = stored.GetDescription(ctx);
  if (!description) {
    return std::unexpected(fmt::Errorf("could not get description for version number %d: %w",
                                       number, description.error()));
  }
  record.Description = std::move(*description);
  // The size comes from the dao wrapper, not from the stored version.
  auto size = version.GetSize(ctx);
  if (!size) return std::unexpected(size.error());
  record.Size = *size;
  auto last_pull = stored.GetLastPull(ctx);
  if (!last_pull) return std::unexpected(last_pull.error());
  record.LastPull = *last_pull;
  auto last_push = stored.GetLastPush(ctx);
  if (!last_push) return std::unexpected(last_push.error());
  record.LastPush = *last_push;
  return record;
}

}  // namespace registry_logic
