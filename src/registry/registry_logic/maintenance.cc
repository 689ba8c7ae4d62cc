// Start-up repair of pull and push times and of files left by unfinished uploads, and
// architecture changes.
#include <set>
#include <string>
#include <vector>

#include "klog/klog.h"
#include "platform/fmt/fmt.h"
#include "registry/registry_logic/internal.h"
#include "registry/registry_logic/registry_logic.h"

namespace registry_logic {

namespace {

// The temporary files to look at in store: those of names, or every one the store holds.
errors::Result<std::vector<std::string>> uploadLeftovers(const context::Context& ctx,
                                                         const dao::ImageBackend& store,
                                                         const std::set<std::string>* names) {
  // With no names, every temporary file the store lists is examined. Otherwise each given name
  // maps to that name plus storage::kUploadSuffix, whether or not such a file exists; the caller
  // checks that.
  if (!names) return store.Storage()->ListUploads(ctx);
  std::vector<std::string> temporaries;
  for (const std::string& name : *names) {
    temporaries.push_back(name + std::string(storage::kUploadSuffix));
  }
  return temporaries;
}

// Gives a committed version without a last pull or last push time its last change as that time.
// Uploads are left alone: a marker written into an upload directory would date its heartbeat to
// now and make a crashed upload look alive.
void repairTimes(const context::Context& ctx, const std::string& id, storage::Version& version) {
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
  // Only versions that lack a pull or push time (stored as 0) go on. E.g. a last pull of 0 with a
  // last push set gives only the last pull the modification time.
  if (*last_pull != 0 && *last_push != 0) return;
  auto modified = version.LastUpdated(ctx);
  if (!modified) {
    klog::Errorf("failed to get mod time for vmId %q version %d: %s", id, number, modified.error());
    return;
  }
  // The tag is read only for the log messages below, yet a failure to read it skips the repair.
  auto tag = version.Tag(ctx);
  if (!tag) {
    klog::Errorf("failed to get tag for vmId %q version %d: %s", id, number, tag.error());
    return;
  }
  // The two writes are independent: a failed pull write still lets the push write run.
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

// An error listing the templates or one template's versions ends the whole pass, while failures
// inside repairTimes are only logged.
errors::Error RegistryLogic::InitializeLastPullAndPush(const context::Context& ctx) {
  klog::Info("Initializing last pull and push times");
  auto vms = VMsBackend().List(ctx);
  if (!vms) return vms.error();
  for (const dao::VM& vm : *vms) {
    auto versions = vm.Storage()->Versions(ctx);
    if (!versions) return versions.error();
    for (const auto& version : *versions) repairTimes(ctx, vm.Storage()->ID(), *version);
  }
  return {};
}

errors::Error RegistryLogic::ChangeTemplateArch(const context::Context& ctx, const std::string& id,
                                                const std::string& arch) {
  // The id is checked before locking, so an id that cannot be stored never reaches LockTemplate or
  // the store.
  if (errors::Error err = CheckVmId(id)) return err;
  auto lock = LockTemplate(ctx, id);
  if (!lock) return lock.error();
  // Reads the store directly rather than through lookup, so no handle kept earlier in the request
  // is used.
  auto vm = VMsBackend().Storage()->Get(ctx, id);
  errors::Error err;
  if (!vm) {
    // A missing template becomes NoSuchTemplate; other read errors pass through unchanged.
    err = errors::As<storage::NotFoundError>(vm.error()) ? errors::Make<NoSuchTemplate>(id)
                                                         : vm.error();
  } else {
    err = (*vm)->SetArch(ctx, arch);
  }
  // Changed is called whatever the outcome, while the template lock is still held.
  Changed(ctx, id);
  return err;
}

errors::Error RegistryLogic::RemoveUploadLeftovers(const context::Context& ctx,
                                                   const fileSets* names) {
  // The files in use are gathered first; if that fails, nothing is deleted.
  auto referenced = getReferencedFiles(ctx, "");
  if (!referenced) {
    klog::Errorf("failed to find the files in use: %s", referenced.error());
    return referenced.error();
  }
  // failed keeps the last error seen across both stores; the sweep goes on after each error.
  errors::Error failed;
  auto sweep = [&](const dao::ImageBackend& store, const std::set<std::string>* wanted,
                   const std::set<std::string>& listed) {
    const std::string base = store.Storage()->BaseName();
    auto temporaries = uploadLeftovers(ctx, store, wanted);
    if (!temporaries) {
      klog::Errorf("failed to list temporary files of %s: %s", base, temporaries.error());
      failed = temporaries.error();
      return;
    }
    for (const std::string& tmp : *temporaries) {
      // Stored under that very name by a push from before such names were refused.
      if (listed.contains(tmp)) continue;
      // Pushes take this lock while they receive the file.
      std::string name = tmp.substr(0, tmp.size() - storage::kUploadSuffix.size());
      // try_to_lock never waits: if a push holds the lock for this store and name, it is receiving
      // the file now, and its temporary file is left alone.
      std::unique_lock receiving(GetLock(base + "/" + name), std::try_to_lock);
      if (!receiving.owns_lock()) continue;
      auto exists = store.FileExists(ctx, tmp);
      // A file that is already gone is skipped silently. An error from the existence check is
      // handled like a failed delete: it is logged and recorded.
      if (exists && !*exists) continue;
      errors::Error err = exists ? store.Storage()->Delete(ctx, tmp) : exists.error();
      if (err) {
        klog::Errorf("failed to remove temporary file %s of %s: %s", tmp, base, err);
        failed = err;
        continue;
      }
      klog::Infof("removed temporary file %s of %s left by an unfinished upload", tmp, base);
    }
  };
  // Images are swept before state files; with names null, every leftover in each store is
  // considered.
  sweep(ImageBackend(), names ? &names->images : nullptr, referenced->images);
  sweep(SFBackend(), names ? &names->stateFiles : nullptr, referenced->stateFiles);
  return failed;
}

}  // namespace registry_logic
