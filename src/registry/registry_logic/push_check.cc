// The checks that precede a push: a used tag, a live upload, and which files the stores hold.
#include "klog/klog.h"
#include "platform/fmt/fmt.h"
#include "platform/sync/group.h"
#include "registry/registry_logic/registry_logic.h"

namespace registry_logic {

errors::Result<bool> RegistryLogic::HasVersionUploadInProgress(const context::Context& ctx,
                                                               const VM& record,
                                                               std::chrono::nanoseconds heartbeat) {
  if (errors::Error err = CheckVmId(record.Id)) return std::unexpected(err);
  auto vm = lookup(ctx, record.Id);
  if (!vm) return std::unexpected(vm.error());
  auto versions = vm->Storage()->Versions(ctx);
  if (!versions) return std::unexpected(versions.error());
  if (versions->empty()) return false;
  storage::Version& latest = *versions->back();
  const int64_t number = latest.Number();
  klog::Infof("latest version: %d Checking if version is uploading", number);
  auto uploading = latest.IsUploading(ctx);
  if (!uploading) return std::unexpected(uploading.error());
  if (!*uploading) {
    klog::Infof("latest version: %d is NOT uploading", number);
    return false;
  }
  klog::Infof("Version: %d is marked as in upload process", number);
  auto last_updated = latest.LastUpdated(ctx);
  if (!last_updated) return std::unexpected(last_updated.error());
  if (Now() <= *last_updated + 2 * heartbeat) {
    if (!coordinator_->SeesEveryPush()) return true;
    // The coordinator knows every running push: a fresh upload that none owns is one whose
    // process died. Out of reach, it cannot tell, and the heartbeat stands.
    auto running = PushRunning(ctx, record.Id);
    if (!running) klog::Warningf("failed to ask for pushes of %s: %s", record.Id, running.error());
    return running.value_or(true);
  }
  klog::Infof(
      "Version: %d is in upload process, but upload heartbeat is old so determining that it's "
      "not upoading",
      number);
  return false;
}

errors::Result<VersionCreationResponse> RegistryLogic::CheckVersionCreationRequest(
    const context::Context& ctx, const VM* vm, const std::string& tag,
    const std::vector<std::string>& state_files, const std::vector<std::string>& images,
    std::chrono::nanoseconds heartbeat) {
  VersionCreationResponse response;
  if (vm != nullptr) {
    if (!tag.empty()) {
      for (const VmVersion& version : vm->Versions) {
        if (version.Tag == tag) {
          return std::unexpected(errors::Make<VersionAlreadyExistError>(vm->Id, tag));
        }
      }
    }
  }
  // The in-progress check and the look-ups of the files are independent: they run at once, at
  // most listVmsConcurrency at a time.
  errors::Result<bool> in_progress = false;
  std::vector<errors::Result<bool>> held_states(state_files.size());
  std::vector<errors::Result<bool>> held_images(images.size());
  platform::sync::Group group;
  group.SetLimit(std::max(1, listVmsConcurrency()));
  if (vm != nullptr) {
    group.Go([&] {
      in_progress = HasVersionUploadInProgress(ctx, *vm, heartbeat);
      return errors::Error();
    });
  }
  auto look_up = [&](const dao::ImageBackend& store, const std::vector<std::string>& names,
                     std::vector<errors::Result<bool>>& held) {
    for (size_t i = 0; i < names.size(); ++i) {
      group.Go([&, i] {
        held[i] = store.FileExists(ctx, names[i]);
        return errors::Error();
      });
    }
  };
  look_up(SFBackend(), state_files, held_states);
  look_up(ImageBackend(), images, held_images);
  group.Wait();
  if (!in_progress) return std::unexpected(in_progress.error());
  if (*in_progress) return std::unexpected(errors::Make<VersionUploadInProgressError>(vm->Id));
  auto answer = [](const std::vector<std::string>& names,
                   const std::vector<errors::Result<bool>>& held,
                   std::map<std::string, bool>& out) -> errors::Error {
    for (size_t i = 0; i < names.size(); ++i) {
      if (!held[i]) return held[i].error();
      out[names[i]] = *held[i];
    }
    return {};
  };
  if (errors::Error err = answer(state_files, held_states, response.StateFiles)) {
    return std::unexpected(err);
  }
  if (errors::Error err = answer(images, held_images, response.Images)) {
    return std::unexpected(err);
  }
  return response;
}

}  // namespace registry_logic
