// Reverts and template deletions. Shared image and state files are reference-counted by name:
// a file goes only when no remaining version of any template lists it.
#include <algorithm>

#include "klog/klog.h"
#include "platform/fmt/fmt.h"
#include "registry/registry_logic/internal.h"
#include "registry/registry_logic/registry_logic.h"

namespace registry_logic {

namespace {

// Adds the image and state file names of version to files.
errors::Error gather(const context::Context& ctx, dao::Version& version, fileSets& files) {
  auto images = version.GetImages(ctx);
  if (!images) return images.error();
  files.images.insert(images->begin(), images->end());
  auto state_files = version.GetStateFiles(ctx);
  if (!state_files) return state_files.error();
  files.stateFiles.insert(state_files->begin(), state_files->end());
  return {};
}

// gather for any version of vm. An in-progress upload may have listed nothing yet, or may have
// been committed or discarded since vm's versions were read: its lists are then read from the
// committed version of that number, and count as empty when that has none either.
errors::Error gatherListed(const context::Context& ctx, dao::VM& vm, dao::Version& version,
                           fileSets& files) {
  errors::Error err = gather(ctx, version, files);
  if (!err || !errors::As<storage::NotFoundError>(err) ||
      !version.IsUploading(ctx).value_or(false)) {
    return err;
  }
  auto committed = vm.GetVersionByNumber(ctx, version.Number());
  if (!committed) return committed.error();
  err = gather(ctx, *committed, files);
  return errors::As<storage::NotFoundError>(err) ? errors::Error() : err;
}

// Empties the logic's object cache when it goes out of scope.
struct invalidateOnExit {
  RegistryLogic& logic;
  ~invalidateOnExit() { logic.InvalidateCache(); }
};

}  // namespace

errors::Result<fileSets> RegistryLogic::getReferencedFiles(const context::Context& ctx,
                                                           const std::string& ignored_id) {
  auto vms = VMsBackend().List(ctx);
  if (!vms) return std::unexpected(vms.error());
  fileSets referenced;
  for (dao::VM& vm : *vms) {
    if (vm.ID() == ignored_id) continue;
    auto versions = vm.Versions(ctx);
    if (!versions) return std::unexpected(versions.error());
    for (dao::Version& version : *versions) {
      if (errors::Error err = gatherListed(ctx, vm, version, referenced)) {
        return std::unexpected(err);
      }
    }
  }
  return referenced;
}

void deleteFiles(const context::Context& ctx, const std::set<std::string>& names,
                 const std::set<std::string>& referenced, dao::ImageBackend& store) {
  for (const std::string& name : names) {
    if (name.empty() || referenced.contains(name)) continue;
    if (errors::Error err = store.Delete(ctx, name))
      klog::Error("Error deleting file: " + err.Message());
  }
}

errors::Error RegistryLogic::DeleteVersion(const context::Context& ctx, const std::string& id,
                                           const std::string& tag, int64_t number) {
  if (errors::Error err = CheckVmId(id)) return err;
  std::lock_guard lock(GetLock(id));
  auto vm = VMsBackend().Get(ctx, id);
  if (!vm) return vm.error();
  auto versions = vm->Versions(ctx);
  if (!versions) return versions.error();
  std::optional<std::string> given_tag;
  if (!tag.empty()) given_tag = tag;
  if (versions->empty()) return errors::Make<VMVersionDoesNotExist>(id, given_tag, std::nullopt);

  // Select by tag, else by number, else the last version.
  std::optional<size_t> selected;
  bool by_tag = false;
  for (size_t i = 0; i < versions->size() && !selected; ++i) {
    dao::Version& version = (*versions)[i];
    if (given_tag) {
      auto version_tag = version.Tag(ctx);
      if (!version_tag) return version_tag.error();
      if (*version_tag == tag) {
        selected = i;
        by_tag = true;
        continue;
      }
    }
    if (number >= 0 && version.Number() == number) selected = i;
  }
  if (given_tag && !by_tag) {
    klog::Error("No such tag: " + tag);
    return errors::Make<VMVersionDoesNotExist>(id, given_tag, std::nullopt);
  }
  if (!given_tag && number >= 0 && !selected) {
    klog::Errorf("No such version: %d", number);
    return errors::Make<VMVersionDoesNotExist>(id, std::nullopt, number);
  }
  const int64_t cut =
      std::max<int64_t>(0, (*versions)[selected.value_or(versions->size() - 1)].Number());

  fileSets removed;
  fileSets referenced;
  {
    auto others = getReferencedFiles(ctx, id);
    if (!others) return others.error();
    referenced = std::move(*others);
  }
  for (dao::Version& version : *versions) {
    fileSets& into = version.Number() >= cut ? removed : referenced;
    if (errors::Error err = gatherListed(ctx, *vm, version, into)) return err;
  }

  invalidateOnExit invalidate{*this};
  deleteFiles(ctx, removed.images, referenced.images, ImageBackend());
  deleteFiles(ctx, removed.stateFiles, referenced.stateFiles, SFBackend());
  // Newest first, stopping at the first failure, so the versions that remain stay numbered
  // without gaps.
  for (auto it = versions->rbegin(); it != versions->rend() && it->Number() >= cut; ++it) {
    if (errors::Error err = vm->DeleteVersion(ctx, it->Number())) {
      klog::Errorf("failed to delete version %d on vmid %s: %s", it->Number(), id, err);
      return fmt::Errorf("failed to delete version %d on vmid %s: %w", it->Number(), id, err);
    }
  }
  return {};
}

errors::Error RegistryLogic::DeleteVmAndFiles(const context::Context& ctx, const std::string& id) {
  if (errors::Error err = CheckVmId(id)) return err;
  std::lock_guard lock(GetLock(id));
  auto vm = VMsBackend().Get(ctx, id);
  if (!vm) return errors::Make<VmNotFoundError>(id);
  auto versions = vm->Versions(ctx);
  if (!versions) return versions.error();
  fileSets removed;
  for (dao::Version& version : *versions) {
    if (errors::Error err = gatherListed(ctx, *vm, version, removed)) return err;
  }
  auto referenced = getReferencedFiles(ctx, id);
  if (!referenced) return referenced.error();

  invalidateOnExit invalidate{*this};
  deleteFiles(ctx, removed.images, referenced->images, ImageBackend());
  deleteFiles(ctx, removed.stateFiles, referenced->stateFiles, SFBackend());
  return VMsBackend().Delete(ctx, id);
}

}  // namespace registry_logic
