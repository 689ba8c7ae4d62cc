// The checks that precede a push: a used tag, a live upload, and which files the stores hold.
#include "klog/klog.h"
#include "platform/fmt/fmt.h"
#include "platform/sync/group.h"
#include "registry/backend/dao/reg_cache.h"
#include "registry/registry_logic/registry_logic.h"

namespace registry_logic {

errors::Result<std::shared_ptr<const PushTarget>> RegistryLogic::GetPushTarget(
    const context::Context& ctx, const std::string& id) {
  if (errors::Error err = CheckVmId(id)) return std::unexpected(err);
  // The per-id lock serializes builders of this template's target, so a cache miss is computed
  // once.
  std::lock_guard lock(GetLock(id));
  const std::string key = "pushtarget/" + id;
  dao::RegCache& cache = cache_;
  if (auto cached = cache.GetObject<PushTarget>(key)) return cached;
  const uint64_t generation = cache.Generation();
  auto vm = lookup(ctx, id);
  if (!vm) {
    // A template that does not exist, or has no name, answers a null target rather than an error,
    // and nothing is cached in either case.
    if (errors::As<storage::NotFoundError>(vm.error())) return nullptr;
    return std::unexpected(fmt::Errorf("failed to get VM %s from backend: %w", id, vm.error()));
  }
  auto name = vm->Storage()->Name(ctx);
  if (!name) {
    return std::unexpected(
        fmt::Errorf("failed to get VM %s Name from backend: %w", id, name.error()));
  }
  if (name->empty()) return nullptr;
  auto versions = vm->Versions(ctx);
  if (!versions) {
    return std::unexpected(
        fmt::Errorf("failed to get VM %s versions from backend: %w", id, versions.error()));
  }
  // The tags are read at the same time, at most listVmsConcurrency at once.
  std::vector<errors::Result<std::optional<std::string>>> tags(versions->size());
  {
    platform::sync::Group group;
    group.SetLimit(std::max(1, listVmsConcurrency()));
    for (size_t i = 0; i < versions->size(); ++i) {
      // Each task fills only its own slot and reports no error to the group, so every tag is read
      // even when one fails; errors surface in the loop below.
      group.Go([&ctx, &stored = *(*versions)[i].Storage(), &slot = tags[i]] {
        slot = CommittedTag(ctx, stored);
        return errors::Error();
      });
    }
  }
  auto target = std::make_shared<PushTarget>();
  target->Id = id;
  for (auto& tag : tags) {
    // The first failed read, in version order, fails the whole target. Versions with no committed
    // tag (nullopt) add nothing.
    if (!tag) return std::unexpected(tag.error());
    if (*tag) target->Tags.insert(std::move(**tag));
  }
  std::shared_ptr<const PushTarget> answer = std::move(target);
  cache.InsertObject(key, answer, listVmsTTL(), generation);
  return answer;
}

errors::Result<bool> RegistryLogic::HasVersionUploadInProgress(const context::Context& ctx,
                                                               const std::string& id,
                                                               std::chrono::nanoseconds heartbeat) {
  if (errors::Error err = CheckVmId(id)) return std::unexpected(err);
  auto vm = lookup(ctx, id);
  if (!vm) return std::unexpected(vm.error());
  auto versions = vm->Storage()->Versions(ctx);
  if (!versions) return std::unexpected(versions.error());
  if (versions->empty()) return false;
  // Only the last entry of Versions is examined; an upload in an earlier version is not seen here.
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
  // The upload counts as alive while its last touch is within two heartbeat periods. E.g. with a
  // 10 s heartbeat, a touch 15 s ago is alive and one 25 s ago is stale.
  if (Now() <= *last_updated + 2 * heartbeat) {
    if (!coordinator_->SeesEveryPush()) return true;
    // The coordinator knows every running push: a fresh upload that none owns is one whose
    // process died. Out of reach, it cannot tell, and the heartbeat stands.
    auto running = PushRunning(ctx, id);
    if (!running) klog::Warningf("failed to ask for pushes of %s: %s", id, running.error());
    // When the coordinator cannot be asked, value_or(true) counts the push as still running, so a
    // new push is refused rather than run beside a live one.
    return running.value_or(true);
  }
  klog::Infof(
      "Version: %d is in upload process, but upload heartbeat is old so determining that it's "
      "not upoading",
      number);
  return false;
}

errors::Result<VersionCreationResponse> RegistryLogic::CheckVersionCreationRequest(
    const context::Context& ctx, const PushTarget* target, const std::string& tag,
    const std::vector<std::string>& state_files, const std::vector<std::string>& images,
    std::chrono::nanoseconds heartbeat) {
  VersionCreationResponse response;
  // A known target with a non-empty tag it already carries is refused before any store is
  // consulted; an empty tag is never checked.
  if (target != nullptr && !tag.empty() && target->Tags.contains(tag)) {
    return std::unexpected(errors::Make<VersionAlreadyExistError>(target->Id, tag));
  }
  // The in-progress check and the look-ups of the files are independent: they run at once, at
  // most listVmsConcurrency at a time.
  errors::Result<bool> in_progress = false;
  std::vector<errors::Result<bool>> held_states(state_files.size());
  std::vector<errors::Result<bool>> held_images(images.size());
  platform::sync::Group group;
  group.SetLimit(std::max(1, listVmsConcurrency()));
  if (target != nullptr) {
    group.Go([&] {
      in_progress = HasVersionUploadInProgress(ctx, target->Id, heartbeat);
      return errors::Error();
    });
  }
  auto look_up = [&](const dao::ImageBackend& store, const std::vector<std::string>& names,
                     std::vector<errors::Result<bool>>& held) {
    for (size_t i = 0; i < names.size(); ++i) {
      // i is captured by value because the loop variable changes; the other captures are by
      // reference and stay valid because group.Wait runs before the function returns.
      group.Go([&, i] {
        held[i] = store.FileExists(ctx, names[i]);
        return errors::Error();
      });
    }
  };
  look_up(SFBackend(), state_files, held_states);
  look_up(ImageBackend(), images, held_images);
  // Wait's result is ignored: the tasks report their errors through their slots, not through the
  // group.
  group.Wait();
  // The in-progress result is judged before the file look-ups, so its error or a live upload takes
  // precedence over any file error.
  if (!in_progress) return std::unexpected(in_progress.error());
  if (*in_progress) {
    return std::unexpected(errors::Make<VersionUploadInProgressError>(target->Id));
  }
  auto answer = [](const std::vector<std::string>& names,
                   const std::vector<errors::Result<bool>>& held,
                   std::map<std::string, bool>& out) -> errors::Error {
    for (size_t i = 0; i < names.size(); ++i) {
      if (!held[i]) return held[i].error();
      // Each file name maps to whether its store holds it. The first failed look-up, state files
      // before images, fails the response, and duplicate names collapse to one map entry.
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
