// Reverts and template deletions. A doomed version, or a whole template, first leaves sight in
// one step (newest version first, so the numbering stays without gaps); then the shared image
// and state files it listed are released, each only when no version of any template in sight
// lists it; then the retired directory is purged. A crash or a failure at any point leaves every
// version either whole or out of sight, and the next deletion (or start-up) finishes the rest.
#include <algorithm>
#include <mutex>
#include <optional>

#include "klog/klog.h"
#include "platform/fmt/fmt.h"
#include "platform/sync/group.h"
#include "registry/registry_logic/internal.h"
#include "registry/registry_logic/registry_logic.h"

namespace registry_logic {

namespace {

// Adds the image and state file names of version to files.
errors::Error gather(const context::Context& ctx, storage::Version& version, fileSets& files) {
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
errors::Error gatherListed(const context::Context& ctx, storage::VM& vm, storage::Version& version,
                           fileSets& files) {
  errors::Error err = gather(ctx, version, files);
  if (!err || !errors::As<storage::NotFoundError>(err) ||
      !version.IsUploading(ctx).value_or(false)) {
    return err;
  }
  auto committed = vm.GetVersionByNumber(ctx, version.Number());
  if (!committed) return committed.error();
  err = gather(ctx, **committed, files);
  return errors::As<storage::NotFoundError>(err) ? errors::Error() : err;
}

// Tells of a change of the template when it goes out of scope.
struct changedOnExit {
  RegistryLogic& logic;
  const context::Context& ctx;
  const std::string& id;
  ~changedOnExit() { logic.Changed(ctx, id); }
};

// The names that a retired item lists, or the error that keeps it for a later pass.
errors::Error gatherRetired(const context::Context& ctx, storage::Retired& retired,
                            fileSets& files) {
  auto images = retired.GetImages(ctx);
  if (!images) return images.error();
  auto state_files = retired.GetStateFiles(ctx);
  if (!state_files) return state_files.error();
  files.images.insert(images->begin(), images->end());
  files.stateFiles.insert(state_files->begin(), state_files->end());
  return {};
}

}  // namespace

errors::Result<fileSets> RegistryLogic::getReferencedFiles(const context::Context& ctx,
                                                           const std::string& ignored_id) {
  auto vms = VMsBackend().List(ctx);
  if (!vms) return std::unexpected(vms.error());
  // The templates are read at the same time, at most listVmsConcurrency at once.
  std::vector<fileSets> listed(vms->size());
  platform::sync::Group group;
  group.SetLimit(std::max(1, listVmsConcurrency()));
  for (size_t i = 0; i < vms->size(); ++i) {
    storage::VM& vm = *(*vms)[i].Storage();
    if (vm.ID() == ignored_id) continue;
    group.Go([&ctx, &vm, &files = listed[i]]() -> errors::Error {
      auto versions = vm.Versions(ctx);
      if (!versions) {
        // A template that went out of sight meanwhile lists nothing any more.
        if (errors::As<storage::NotFoundError>(versions.error())) return {};
        return versions.error();
      }
      for (const auto& version : *versions) {
        if (errors::Error err = gatherListed(ctx, vm, *version, files)) {
          klog::Errorf("leaving out unreadable version %d of vm %s: %s", version->Number(), vm.ID(),
                       err);
        }
      }
      return {};
    });
  }
  if (errors::Error err = group.Wait()) return std::unexpected(err);
  fileSets referenced;
  for (fileSets& files : listed) {
    referenced.images.merge(files.images);
    referenced.stateFiles.merge(files.stateFiles);
  }
  return referenced;
}

errors::Result<fileSets> RegistryLogic::referencedAmong(const context::Context& ctx,
                                                        const fileSets& candidates,
                                                        const std::string& first) {
  auto covered = [](const std::set<std::string>& names, const std::set<std::string>& used) {
    return std::ranges::all_of(names,
                               [&](const std::string& n) { return n.empty() || used.contains(n); });
  };
  auto vm = first.empty() ? errors::Result<std::shared_ptr<storage::VM>>(nullptr)
                          : VMsBackend().Storage()->Get(ctx, first);
  auto versions = vm && *vm ? (*vm)->Versions(ctx)
                            : errors::Result<std::vector<std::shared_ptr<storage::Version>>>();
  if (vm && *vm && versions) {
    fileSets listed;
    bool whole = true;
    for (const auto& version : *versions) {
      if (gatherListed(ctx, **vm, *version, listed)) whole = false;
    }
    if (whole && covered(candidates.images, listed.images) &&
        covered(candidates.stateFiles, listed.stateFiles)) {
      return listed;
    }
  }
  return getReferencedFiles(ctx, "");
}

std::set<std::string> deleteFiles(const context::Context& ctx, const std::set<std::string>& names,
                                  const std::set<std::string>& referenced,
                                  const dao::ImageBackend& store, int limit) {
  std::mutex mu;
  std::set<std::string> failed;
  platform::sync::Group group;
  group.SetLimit(std::max(1, limit));
  for (const std::string& name : names) {
    if (name.empty() || referenced.contains(name)) continue;
    group.Go([&] {
      if (errors::Error err = store.Storage()->Delete(ctx, name)) {
        klog::Error("Error deleting file: " + err.Message());
        std::lock_guard lock(mu);
        failed.insert(name);
      }
      return errors::Error();
    });
  }
  group.Wait();
  return failed;
}

errors::Error RegistryLogic::CompleteDeletions(const context::Context& ctx,
                                               const std::string& first) {
  std::lock_guard sweep(sweepMu_);
  auto retired = VMsBackend().Storage()->ListRetired(ctx);
  if (!retired) {
    klog::Errorf("failed to list retired versions: %s", retired.error());
    return retired.error();
  }
  if (retired->empty()) return {};

  // Items whose lists cannot be read stay for a later pass; their names are not released. The
  // items are read, their files deleted and the released ones purged several at once.
  const int limit = std::max(1, listVmsConcurrency());
  std::vector<std::optional<fileSets>> listed(retired->size());
  {
    platform::sync::Group group;
    group.SetLimit(limit);
    for (size_t i = 0; i < retired->size(); ++i) {
      group.Go([&ctx, &item = *(*retired)[i], &names = listed[i]] {
        fileSets gathered;
        if (errors::Error err = gatherRetired(ctx, item, gathered)) {
          klog::Errorf("failed to read retired %s, leaving it for later: %s", item.Name(), err);
        } else {
          names = std::move(gathered);
        }
        return errors::Error();
      });
    }
    group.Wait();
  }
  std::vector<std::shared_ptr<storage::Retired>> released;
  {
    // Deciding that no version lists a name and deleting it happen under the shared-files lock,
    // which a push also holds while it lists a name it is about to use.
    auto shared = LockSharedFiles(ctx);
    if (!shared) {
      klog::Errorf("failed to take the shared-files lock: %s", shared.error());
      return shared.error();
    }
    // Each name once, whichever items list it.
    fileSets doomed;
    for (const auto& names : listed) {
      if (!names) continue;
      doomed.images.insert(names->images.begin(), names->images.end());
      doomed.stateFiles.insert(names->stateFiles.begin(), names->stateFiles.end());
    }
    auto referenced = referencedAmong(ctx, doomed, first);
    if (!referenced) {
      klog::Errorf("failed to find the files in use: %s", referenced.error());
      return referenced.error();
    }
    std::set<std::string> kept_images =
        deleteFiles(ctx, doomed.images, referenced->images, ImageBackend(), limit);
    std::set<std::string> kept_states =
        deleteFiles(ctx, doomed.stateFiles, referenced->stateFiles, SFBackend(), limit);
    auto all_gone = [](const std::set<std::string>& names, const std::set<std::string>& kept) {
      return std::ranges::none_of(names, [&](const std::string& n) { return kept.contains(n); });
    };
    for (size_t i = 0; i < listed.size(); ++i) {
      if (listed[i] && all_gone(listed[i]->images, kept_images) &&
          all_gone(listed[i]->stateFiles, kept_states)) {
        released.push_back((*retired)[i]);
      }
    }
  }
  platform::sync::Group group;
  group.SetLimit(limit);
  for (auto& item : released) {
    group.Go([&ctx, &item] {
      if (errors::Error err = item->Purge(ctx)) {
        klog::Errorf("failed to remove retired %s: %s", item->Name(), err);
      }
      return errors::Error();
    });
  }
  group.Wait();
  return {};
}

errors::Error RegistryLogic::DeleteVersion(const context::Context& ctx, const std::string& id,
                                           const std::string& tag, int64_t number) {
  if (errors::Error err = CheckVmId(id)) return err;
  errors::Error failed;
  {
    auto lock = LockTemplate(ctx, id);
    if (!lock) return lock.error();
    auto running = PushRunning(ctx, id);
    if (!running) return running.error();
    if (*running) return errors::Make<VersionUploadInProgressError>(id);
    auto vm = VMsBackend().Storage()->Get(ctx, id);
    if (!vm) return vm.error();
    auto versions = (*vm)->Versions(ctx);
    if (!versions) return versions.error();
    std::optional<std::string> given_tag;
    if (!tag.empty()) given_tag = tag;
    if (versions->empty()) return errors::Make<VMVersionDoesNotExist>(id, given_tag, std::nullopt);

    // Select by tag, else by number, else the last version.
    std::optional<size_t> selected;
    bool by_tag = false;
    for (size_t i = 0; i < versions->size() && !selected; ++i) {
      storage::Version& version = *(*versions)[i];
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
        std::max<int64_t>(0, (*versions)[selected.value_or(versions->size() - 1)]->Number());

    changedOnExit changed{*this, ctx, id};
    // Newest first, stopping at the first failure, so the versions that remain stay numbered
    // without gaps.
    for (auto it = versions->rbegin(); it != versions->rend() && (*it)->Number() >= cut; ++it) {
      const int64_t doomed = (*it)->Number();
      if (errors::Error err = (*vm)->RetireVersion(ctx, doomed)) {
        klog::Errorf("failed to delete version %d on vmid %s: %s", doomed, id, err);
        failed = fmt::Errorf("failed to delete version %d on vmid %s: %w", doomed, id, err);
        break;
      }
    }
  }
  CompleteDeletions(ctx, id);
  return failed;
}

errors::Error RegistryLogic::DeleteVmAndFiles(const context::Context& ctx, const std::string& id) {
  if (errors::Error err = CheckVmId(id)) return err;
  {
    auto lock = LockTemplate(ctx, id);
    if (!lock) return lock.error();
    auto running = PushRunning(ctx, id);
    if (!running) return running.error();
    if (*running) return errors::Make<VersionUploadInProgressError>(id);
    auto vm = VMsBackend().Storage()->Get(ctx, id);
    if (!vm) return errors::Make<VmNotFoundError>(id);
    changedOnExit changed{*this, ctx, id};
    if (errors::Error err = VMsBackend().Storage()->Retire(ctx, id)) return err;
  }
  CompleteDeletions(ctx);
  return {};
}

}  // namespace registry_logic
