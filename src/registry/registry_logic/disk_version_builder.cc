/*
 * Runs one push of a template version into the disk stores. InitVersion takes the template's lock,
 * starts an upload (removing a stale one in the way, up to three times), opens the image and
 * state-file lists, registers the push and starts its heartbeat. WriteVmFile writes parts into the
 * upload itself and closes them in the background. WriteImageFile and WriteStateFile receive parts
 * into the shared stores under a temporary name and rename them when complete. Finish then
 * commits, or rolls the upload back and removes the shared files it wrote that no version lists.
 * Every step reports through fail, which clears succeeded and keeps the first cause; later steps
 * refuse to run once succeeded is false.
 */
#include "registry/registry_logic/disk_version_builder.h"

#include <climits>
#include <mutex>
#include <set>
#include <vector>

#include "klog/klog.h"
#include "platform/fmt/fmt.h"
#include "platform/sync/group.h"
#include "platform/timefmt/timefmt.h"
#include "registry/backend/dao/reg_cache.h"
#include "registry/registry_logic/errors.h"
#include "registry/registry_logic/internal.h"
#include "registry/registry_logic/registry_logic.h"

namespace registry_logic {

namespace {

using namespace std::chrono_literals;

// How many times a start finds a stale upload in its way and tries to remove it before giving up.
constexpr int kMaxStartAttempts = 3;
// How long the clean-up after a failed start may take.
constexpr auto kCleanupTimeout = 60s;
// How often a write waiting for another push of the same shared file checks its context.
constexpr auto kFileLockPoll = 20ms;

// The names of a list that could be read; none otherwise.
std::set<std::string> toSet(const errors::Result<std::vector<std::string>>& names) {
  // A list that cannot be read counts as empty rather than failing the caller.
  if (!names) return {};
  return {names->begin(), names->end()};
}

// Runs fn when it goes out of scope.
template <typename F>
struct onExit {
  F fn;
  // Runs on every way out of the scope, early returns included; writeSharedFile relies on this to
  // remove its temporary file on each failing path.
  ~onExit() { fn(); }
};
// Lets a lambda be wrapped as onExit name{...} without spelling out its type.
template <typename F>
onExit(F) -> onExit<F>;

}  // namespace

DiskVersionBuilder::~DiskVersionBuilder() = default;

// Only the first cause is kept. For example, a digest mismatch followed by a close failure leaves
// failure as the DigestMismatchError. Every later call still clears succeeded. Returning false
// lets bool steps end with return fail(err).
bool DiskVersionBuilder::fail(errors::Error cause) {
  if (!failure) failure = std::move(cause);
  succeeded = false;
  return false;
}

bool DiskVersionBuilder::acceptName(const std::string& name, storage::FileKind kind) {
  // Image and state files need room for the temporary suffix they are received under.
  size_t max = NAME_MAX;
  // The temporary name is name plus the suffix, so the suffix's length comes off the limit. With a
  // NAME_MAX of 255 and a 7-byte suffix, a shared name may have at most 248 bytes.
  if (kind == storage::FileKind::kSharedFile) max -= storage::kUploadSuffix.size();
  errors::Error err = storage::CheckFileName(name, kind);
  // The length is only checked for a name that CheckFileName accepted, so its error takes
  // precedence.
  if (!err && name.size() > max) err = errors::Make<FileNameTooLongError>(name, max);
  if (!err) return true;
  klog::Errorf("refusing file of vm %s: %s", vmId, err);
  return fail(err);
}

errors::Error DiskVersionBuilder::InitVersion(const context::Context& ctx, const std::string& id,
                                              const std::string& tag, const std::string& arch,
                                              std::chrono::nanoseconds heartbeat_period) {
  // The id is checked before any lock is taken, so an invalid id never blocks other pushes.
  if (errors::Error err = CheckVmId(id)) return err;
  // Held until the upload exists (and through a failed start's clean-up), so that two pushes of
  // one template never pass the in-progress check together.
  auto lock = logic_.LockTemplate(ctx, id);
  if (!lock) return lock.error();
  // Each attempt resets the per-push fields, because a removed stale upload may have left them
  // set.
  for (int attempt = 1;; ++attempt) {
    klog::Info("starting version creation!");
    vmId = id;
    uploadHeartBeat = heartbeat_period;
    succeeded = true;
    newVM = false;
    auto started = start(ctx, tag, arch);
    if (!started) return started.error();
    // kStaleRemoved loops for another attempt. With kMaxStartAttempts at 3, a third stale upload
    // in a row is reported as an upload in progress rather than removed again.
    if (*started == startResult::kStarted) break;
    if (attempt == kMaxStartAttempts) {
      klog::Errorf("stale version upload for vm %s could not be removed, rejecting", id);
      return errors::Make<VersionUploadInProgressError>(id);
    }
  }
  // A failed preparation still holds the template's lock here. Its lists are closed first so that
  // the rollback does not race open writers.
  if (errors::Error err = prepareUpload(ctx, tag)) {
    succeeded = false;
    closeLists();
    // The clean-up gets its own 60-second deadline from the background context, so it still runs
    // when the request's context is already cancelled.
    auto [cleanup_ctx, cancel] = context::WithTimeout(context::Background(), kCleanupTimeout);
    if (errors::Error cleanup_err = rollback(cleanup_ctx)) {
      klog::Errorf("failed to cleanup failed version upload for vmId %s: %s", vmId, cleanup_err);
    }
    cancel();
    // Without an upload, a later Finish answers VersionUploadError at once.
    versionUpload.reset();
    return err;
  }
  // The heartbeat gets the same period that staleUpload multiplies by four. It is created only
  // once preparation succeeded, and Finish stops it.
  uploadInProgress = std::make_unique<heartbeat>(ctx, versionUpload, uploadHeartBeat, vmId);
  return {};
}

errors::Result<DiskVersionBuilder::startResult> DiskVersionBuilder::start(
    const context::Context& ctx, const std::string& tag, const std::string& arch) {
  // A template that is not found is created with the requested arch; any other lookup error is
  // wrapped and returned.
  auto found = logic_.VMsBackend().Get(ctx, vmId);
  if (!found) {
    if (!errors::As<storage::NotFoundError>(found.error())) {
      return std::unexpected(
          fmt::Errorf("failed to get VM %q from storage: %w ", vmId, found.error()));
    }
    klog::Infof("VM %q not found, creating new", vmId);
    found = logic_.VMsBackend().Create(ctx, vmId, arch);
    if (!found) return std::unexpected(found.error());
  }
  auto template_arch = found->GetArch(ctx);
  if (!template_arch) {
    return std::unexpected(
        fmt::Errorf("failed to get arch for template %q: %w", vmId, template_arch.error()));
  }
  // An existing template only accepts pushes of its own arch.
  if (*template_arch != arch) {
    return std::unexpected(errors::Make<IncompatibleArchitecture>(vmId, *template_arch, arch));
  }
  // vm stays set for Finish, which invalidates its size cache after a commit.
  vm = found->Storage();
  auto versions = vm->Versions(ctx);
  if (!versions) return std::unexpected(versions.error());
  // A template with no versions counts as new: rollback then deletes the whole template.
  if (versions->empty()) {
    newVM = true;
  } else {
    // The last entry of Versions is taken as the latest, and only it is checked for an upload in
    // progress.
    storage::Version& latest = *versions->back();
    klog::Infof("latest version: %d, checking if version is uploading", latest.Number());
    auto uploading = latest.IsUploading(ctx);
    if (!uploading) return std::unexpected(uploading.error());
    if (*uploading) {
      klog::Infof("found version upload in progress vm: %s, checking if it is still alive", vmId);
      auto stale = staleUpload(ctx, latest);
      if (!stale) return std::unexpected(stale.error());
      // The lists are read before the version is deleted, while they can still be read.
      if (*stale) {
        // Its lists name the files it may have been receiving when it stopped.
        fileSets listed;
        listed.images = toSet(latest.GetImages(ctx));
        listed.stateFiles = toSet(latest.GetStateFiles(ctx));
        // A failed deletion is only logged. kStaleRemoved still follows, and the next attempt
        // checks the latest version again.
        if (errors::Error err = vm->DeleteVersion(ctx, latest.Number())) {
          klog::Errorf("failed to delete stale version %d for vmId %s: %s", latest.Number(), vmId,
                       err);
        }
        logic_.RemoveUploadLeftovers(ctx, &listed);
        return startResult::kStaleRemoved;
      }
      klog::Error("version already uploading for vm" + vmId + " ... rejecting");
      return std::unexpected(errors::Make<VersionUploadInProgressError>(vmId));
    }
  }
  // An empty tag skips the uniqueness check. A non-empty one is compared with every existing
  // version's tag.
  if (!tag.empty()) {
    for (const auto& version : *versions) {
      auto version_tag = version->Tag(ctx);
      if (!version_tag) return std::unexpected(version_tag.error());
      if (*version_tag == tag) {
        klog::Error("version with tag already exists..... rejecting");
        return std::unexpected(errors::Make<VersionAlreadyExistError>(vmId, tag));
      }
    }
  }
  auto upload = vm->NewVersion(ctx);
  if (!upload) {
    return std::unexpected(fmt::Errorf("could not init new version: %w", upload.error()));
  }
  versionUpload = std::move(*upload);
  return startResult::kStarted;
}

errors::Result<bool> DiskVersionBuilder::staleUpload(const context::Context& ctx,
                                                     storage::Version& latest) {
  auto last_updated = latest.LastUpdated(ctx);
  if (!last_updated) return std::unexpected(last_updated.error());
  // With a 10 s period, an upload last updated at t is stale once Now() passes t + 40 s. At
  // exactly t + 40 s it is not stale yet.
  if (logic_.Now() > *last_updated + 4 * uploadHeartBeat) {
    klog::Infof(
        "found stale version upload for vm: %s , last updated: %s. Cleaning it up to start new "
        "upload",
        vmId, timefmt::String(*last_updated));
    return true;
  }
  // A fresh heartbeat is only second-guessed when the coordinator's list of running pushes is
  // complete.
  if (!logic_.Coord().SeesEveryPush()) return false;
  // Under the template's lock every upload is registered before the lock goes, so one that no
  // push owns was left by a process that died (its registration went with its lease).
  auto running = logic_.PushRunning(ctx, vmId);
  if (!running) return std::unexpected(running.error());
  if (!*running) {
    klog::Infof("found version upload of vm %s that no running push owns; cleaning it up", vmId);
  }
  return !*running;
}

errors::Error DiskVersionBuilder::prepareUpload(const context::Context& ctx,
                                                const std::string& tag) {
  // Independent writes: they go at once.
  errors::Error tag_err, push_err;
  // Results are captured by reference and read only after Wait, when every task has finished. Each
  // task answers an empty error, so Wait itself reports nothing.
  errors::Result<std::unique_ptr<storage::Writer>> images, states;
  {
    platform::sync::Group group;
    group.Go([&] {
      tag_err = versionUpload->SetTag(ctx, tag);
      return errors::Error();
    });
    group.Go([&] {
      push_err = versionUpload->SetLastPush(ctx, logic_.Now());
      return errors::Error();
    });
    group.Go([&] {
      images = versionUpload->OpenFileForWriting(ctx, "images");
      return errors::Error();
    });
    group.Go([&] {
      states = versionUpload->OpenFileForWriting(ctx, "state_files");
      return errors::Error();
    });
    group.Wait();
  }
  // Writers that did open are kept even when another step failed, so InitVersion's closeLists
  // closes them.
  if (images) imagesFile = std::move(*images);
  if (states) statesFile = std::move(*states);
  if (tag_err) return fmt::Errorf("version init: failed setting tag: %w", tag_err);
  if (push_err) return fmt::Errorf("version init: failed setting last push time: %w", push_err);
  if (!images) {
    return fmt::Errorf("version init: failed opening images file for writing: %w", images.error());
  }
  if (!states) {
    return fmt::Errorf("version init: failed opening states file for writing: %w", states.error());
  }
  // The push is registered only after every other step succeeded, so a failed preparation holds no
  // registration.
  auto registration = logic_.Coord().PushStarted(ctx, vmId);
  if (!registration) return registration.error();
  pushRegistration = std::move(*registration);
  return {};
}

bool DiskVersionBuilder::closeLists() {
  bool closed = true;
  // Each writer is reset even when its Close failed, so a second call closes nothing twice. A
  // close failure makes the result false without stopping the other close.
  for (std::unique_ptr<storage::Writer>* list : {&statesFile, &imagesFile}) {
    if (!*list) continue;
    if (errors::Error err = (*list)->Close()) {
      klog::Errorf("failed to close a file list of vm %s: %s", vmId, err);
      closed = false;
    }
    list->reset();
  }
  return closed;
}

errors::Error DiskVersionBuilder::rollback(const context::Context& ctx) {
  std::vector<errors::Error> failures;
  // Both steps are attempted whatever the first returns, and their errors are joined.
  if (errors::Error err = versionUpload->Rollback(ctx)) {
    klog::Errorf("failed to rollback version upload for vmId %q: %s", vmId, err);
    failures.push_back(err);
  }
  if (newVM) {
    if (errors::Error err = logic_.VMsBackend().Storage()->Delete(ctx, vmId)) {
      klog::Errorf("failed to delete failed vm upload leftovers for vmId %q: %s", vmId, err);
      failures.push_back(err);
    }
  }
  return errors::Join(failures);
}

bool DiskVersionBuilder::WriteVmFile(const context::Context& ctx, const UploadedFile& file) {
  // Once the push has failed, later parts are refused without being read.
  if (!succeeded || !acceptName(file.Filename, storage::FileKind::kVersionFile)) return false;
  // A file sent again is written after its earlier part is finished.
  if (vmFilesWritten.contains(file.Filename)) closing.Wait();
  auto writer = versionUpload->OpenFileForWriting(ctx, file.Filename);
  if (!writer) {
    klog::Error(writer.error().Message());
    return fail(writer.error());
  }
  auto copied = storage::CopyDigest(ctx, **writer, *file.File);
  // A part that broke off, or whose bytes are not the announced ones, is never finished: its
  // writer is given up unclosed.
  if (!copied || !verified(file, copied->digest)) {
    writer->reset();
    if (!copied) {
      klog::Error(copied.error().Message());
      return fail(copied.error());
    }
    return false;
  }
  // The close runs in the closing group, whose limit the constructor sets to 2. closeLock guards
  // closeFailure, since two closes may fail at once.
  closing.Go([this, writer = std::shared_ptr<storage::Writer>(std::move(*writer))] {
    if (errors::Error err = writer->Close()) {
      klog::Error(err.Message());
      std::lock_guard lock(closeLock);
      if (!closeFailure) closeFailure = err;
    }
    return errors::Error();
  });
  // The first part of a name records its digest. A resend drops it: for example, a.cfg sent twice
  // ends with no entry in digests, and a third send leaves it absent.
  if (vmFilesWritten.insert(file.Filename).second) {
    digests[file.Filename] = copied->digest;
  } else {
    digests.erase(file.Filename);
  }
  // Every part counts, resends included, so Finish's zero-file check sees them.
  ++filesWritten;
  return true;
}

bool DiskVersionBuilder::verified(const UploadedFile& file, const storage::Digest& digest) {
  // ExpectedDigest holds raw digest bytes, compared byte for byte with the computed digest. A part
  // with no announced digest is accepted.
  if (!file.ExpectedDigest ||
      *file.ExpectedDigest ==
          std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size())) {
    return true;
  }
  klog::Errorf("digest mismatch for %s of vm %s: received %s", file.Filename, vmId,
               storage::DigestText(digest));
  return fail(errors::Make<DigestMismatchError>(file.Filename));
}

bool DiskVersionBuilder::recordDigest(const context::Context& ctx, const dao::ImageBackend& store,
                                      const std::string& name, const storage::Digest& digest) {
  // The store's record is written first; the in-memory entry, which writeDigests copies into the
  // version, is only added once that succeeded.
  if (errors::Error err = store.Storage()->SetDigest(ctx, name, digest)) {
    klog::Errorf("failed to record the digest of %s: %s", name, err);
    return fail(err);
  }
  digests[name] = digest;
  return true;
}

bool DiskVersionBuilder::WriteImageFile(const context::Context& ctx, const UploadedFile& file) {
  // Image and state parts take the same path, differing only in store, list and size map.
  return writeSharedFile(ctx, file, logic_.ImageBackend(), imagesFile.get(), imageSizes);
}

bool DiskVersionBuilder::WriteStateFile(const context::Context& ctx, const UploadedFile& file) {
  return writeSharedFile(ctx, file, logic_.SFBackend(), statesFile.get(), stateSizes);
}

bool DiskVersionBuilder::startSharedFile(const context::Context& ctx, const std::string& name,
                                         const dao::ImageBackend& store, storage::Writer* list,
                                         const std::map<std::string, int64_t>& sizes,
                                         std::unique_lock<std::mutex>& lock) {
  if (!succeeded || !acceptName(name, storage::FileKind::kSharedFile)) return false;
  if (auto v = klog::V(1)) v.Info("starting to write image " + name);
  // The && order means the file's lock is only taken once its name is listed.
  return listSharedFile(ctx, name, list, sizes) && lockSharedFile(ctx, store, name, lock);
}

bool DiskVersionBuilder::listSharedFile(const context::Context& ctx, const std::string& name,
                                        storage::Writer* list,
                                        const std::map<std::string, int64_t>& sizes) {
  // Listed before the file exists, so that a concurrent deletion already sees it as referenced;
  // a deletion that decided otherwise has finished before the name is listed, so the file is
  // then written again or, for an empty part, found missing. A name sent twice in one push is
  // listed (and later counted) once.
  if (sizes.contains(name)) return true;
  const std::string line = name + "\n";
  // The shared-files lock is held only while the line is written and is released on return.
  auto shared = logic_.LockSharedFiles(ctx);
  if (!shared) {
    klog::Errorf("failed to list %s: %s", name, shared.error());
    return fail(shared.error());
  }
  if (errors::Error err = list->Write(line.data(), line.size())) {
    klog::Errorf("failed to write to register file %s: %s", name, err);
    return fail(err);
  }
  return true;
}

bool DiskVersionBuilder::lockSharedFile(const context::Context& ctx, const dao::ImageBackend& store,
                                        const std::string& name,
                                        std::unique_lock<std::mutex>& lock) {
  // The lock is keyed by the store's base name plus the file name, so the same name in the image
  // and state stores takes different locks.
  lock =
      std::unique_lock(logic_.GetLock(store.Storage()->BaseName() + "/" + name), std::defer_lock);
  // try_lock is polled every 20 ms rather than blocking, so a cancelled context stops the wait.
  // The lock stays in the caller's unique_lock until writeSharedFile returns.
  while (!lock.try_lock()) {
    if (!context::Sleep(ctx, kFileLockPoll)) {
      klog::Errorf("gave up waiting to write %s: %s", name, ctx.Err());
      return fail(ctx.Err());
    }
  }
  return true;
}

bool DiskVersionBuilder::received(const std::string& name, int64_t size,
                                  std::map<std::string, int64_t>& sizes) {
  // A resent name replaces its earlier size rather than adding to it. For example, 100 bytes and
  // then 120 bytes of one name leave totalSize 120 higher, not 220.
  if (auto counted = sizes.find(name); counted != sizes.end()) totalSize -= counted->second;
  totalSize += size;
  sizes[name] = size;
  ++filesWritten;
  return true;
}

void DiskVersionBuilder::wrote(const dao::ImageBackend& store, const std::string& name) {
  // Files are told apart by the storage they live in: anything not in the image store is noted as
  // a state file.
  const bool image = store.Storage() == logic_.ImageBackend().Storage();
  (image ? imageFiles : stateFiles).insert(name);
}

bool DiskVersionBuilder::writeSharedFile(const context::Context& ctx, const UploadedFile& file,
                                         const dao::ImageBackend& store, storage::Writer* list,
                                         std::map<std::string, int64_t>& sizes) {
  const std::string& name = file.Filename;
  // Pushes of other templates may send the same file at the same time; they take turns, so that
  // one never writes into or removes the other's temporary file.
  std::unique_lock<std::mutex> file_lock;
  // file_lock is declared before remove_tmp, so remove_tmp is destroyed first and the temporary
  // file is deleted while the lock is still held.
  if (!startSharedFile(ctx, name, store, list, sizes, file_lock)) return false;

  const std::string tmp = name + std::string(storage::kUploadSuffix);
  if (auto v = klog::V(7)) v.Info(store.Storage()->BaseName() + " OpenFileForWriting " + tmp);
  auto exists = store.FileExists(ctx, tmp);
  if (!exists) {
    klog::Errorf("failed to check if file %q exists: %s", tmp, exists.error());
    return fail(exists.error());
  }
  // A leftover temporary file, for example from an aborted earlier write, is removed before
  // writing. The file's lock ensures no other push is writing it at that moment.
  if (*exists) {
    klog::Infof("cleaning existing temporary file %q to avoid corruption", tmp);
    if (errors::Error err = store.Storage()->Delete(ctx, tmp)) {
      klog::Errorf("failed to remove %s: %s", tmp, err);
      return fail(err);
    }
  }
  auto writer = store.Storage()->OpenFileForWriting(ctx, tmp);
  if (!writer) {
    klog::Error(writer.error().Message());
    return fail(writer.error());
  }
  bool renamed = false;
  onExit remove_tmp{[&] {
    if (renamed) return;
    if (errors::Error err = store.Storage()->Delete(ctx, tmp)) {
      klog::Errorf("failed to delete temporary file %q: %s", tmp, err);
    }
  }};
  auto copied = storage::CopyDigest(ctx, **writer, *file.File);
  // The writer is closed even after a failed copy. The copy's error takes precedence over the
  // close's.
  errors::Error close_err = (*writer)->Close();
  if (!copied || close_err) {
    errors::Error err = copied ? close_err : copied.error();
    klog::Error("failed to write " + tmp + ": " + err.Message());
    return fail(err);
  }
  if (auto v = klog::V(1)) v.Infof("written %d bytes to image %s", copied->bytes, name);

  // Only a part with content replaces the file. An empty part stands for a file the store already
  // holds.
  if (copied->bytes > 0) {
    // On a mismatch, remove_tmp deletes the temporary file on return.
    if (!verified(file, copied->digest)) return false;
    // A file replaced in place (one that a failed check found damaged, or one whose record
    // outlived it) must not keep the old record past the rename.
    if (errors::Error err = store.Storage()->DeleteDigest(ctx, name)) {
      klog::Errorf("failed to remove the digest record of %s: %s", name, err);
      return fail(err);
    }
    if (errors::Error err = store.Storage()->Rename(ctx, tmp, name)) {
      klog::Error("failed to rename image file " + tmp + " " + err.Message());
      return fail(err);
    }
    renamed = true;
    // The name is noted right after the rename and before the digest is recorded, so a failed
    // recording still leaves the file for removeWrittenFiles.
    wrote(store, name);
    if (!recordDigest(ctx, store, name, copied->digest)) return false;
    if (auto v = klog::V(1)) v.Infof("image file %q has been written successfully", name);
    return received(name, copied->bytes, sizes);
  }
  return receivedHeld(ctx, file, store, sizes);
}

bool DiskVersionBuilder::receivedHeld(const context::Context& ctx, const UploadedFile& file,
                                      const dao::ImageBackend& store,
                                      std::map<std::string, int64_t>& sizes) {
  const std::string& name = file.Filename;
  // A file the store does not hold fails the push here, since its size cannot be read.
  auto size = store.GetFileSize(ctx, name);
  if (!size) {
    klog::Errorf("failed getting size of existing file %s: %s", name, size.error());
    return fail(size.error());
  }
  // A file stored before digests were kept has no record until a scrub gives it one.
  auto digest = store.Storage()->GetDigest(ctx, name);
  // When a record exists, the announced digest is checked against it. A missing record skips the
  // check and leaves the name out of digests. Any other read error only warns, and the part is
  // accepted unchecked.
  if (digest) {
    if (!verified(file, *digest)) return false;
    digests[name] = *digest;
  } else if (!errors::As<storage::NotFoundError>(digest.error())) {
    klog::Warningf("failed to read the digest of %s: %s", name, digest.error());
  }
  return received(name, *size, sizes);
}

errors::Error DiskVersionBuilder::Finish(const context::Context& ctx,
                                         const errors::Error& body_error) {
  // With no upload (InitVersion failed or never ran), the result is VersionUploadError with no
  // cause.
  if (!versionUpload) return errors::Make<VersionUploadError>(vmId);
  // Every background close must end before closeFailure is read and before the upload can be
  // committed.
  closing.Wait();
  if (closeFailure) fail(closeFailure);
  // The lists are closed before the commit so that their contents are complete.
  if (!closeLists()) succeeded = false;
  if (uploadInProgress) uploadInProgress->Stop();
  if (body_error) {
    klog::Errorf("upload of vm %s ended before its body was complete: %s", vmId, body_error);
    fail(body_error);
  }
  if (succeeded && filesWritten == 0) {
    // Nothing to commit: such a version would make the template exist on disk and nowhere else.
    klog::Errorf("upload of vm %s carried no file", vmId);
    fail(errors::New("the upload carried no file"));
  }
  // Without the template's lock the push cannot be committed; its own upload is rolled back
  // under this process's lock alone.
  auto lock = logic_.LockTemplate(ctx, vmId);
  std::unique_lock<std::mutex> local_only;
  if (!lock) {
    klog::Errorf("cannot commit the push of vm %s: %s", vmId, lock.error());
    fail(lock.error());
    // The fallback mutex only excludes this process's holders of the same key.
    local_only = std::unique_lock(logic_.GetLock(vmId));
  }
  // Declared after the lock, so the registration is dropped before the lock is released.
  onExit unregister{[&] { pushRegistration.reset(); }};
  if (succeeded) {
    // Independent writes: they go at once.
    errors::Error digests_err, size_err;
    {
      platform::sync::Group group;
      group.Go([&] {
        digests_err = writeDigests(ctx);
        return errors::Error();
      });
      group.Go([&] {
        // totalSize holds only the shared files' sizes counted by received. VM files never add to
        // it.
        size_err = versionUpload->SetSize(ctx, totalSize);
        return errors::Error();
      });
      group.Wait();
    }
    if (digests_err) {
      klog::Errorf("failed to write the digests of vm %s: %s", vmId, digests_err);
      fail(digests_err);
    }
    if (size_err) {
      klog::Errorf("failed to write version size file: %s", size_err);
      fail(size_err);
    }
  }
  if (succeeded) {
    if (errors::Error err = versionUpload->Commit(ctx)) {
      klog::Errorf("failed to commit version upload for vm %q: %s", vmId, err);
      fail(err);
    }
  }
  if (succeeded) {
    versionUpload.reset();
    // A failed size invalidation is only logged: the version is already committed.
    if (errors::Error err = vm->InvalidateSize(ctx)) {
      klog::Errorf("failed to invalidate size cache for vmId %q: %s", vmId, err);
    }
    logic_.Changed(ctx, vmId);
    return {};
  }
  // The rollback's own errors are logged inside it; the caller gets the first cause instead.
  rollback(ctx);
  versionUpload.reset();
  // Runs after the rollback so the files are checked once this upload has been discarded.
  removeWrittenFiles(ctx);
  return errors::Make<VersionUploadError>(vmId, failure);
}

errors::Error DiskVersionBuilder::writeDigests(const context::Context& ctx) {
  std::string text;
  // One line per entry, "name digest-text", in name order since digests is a std::map. With no
  // entries, an empty file is still written.
  for (const auto& [name, digest] : digests)
    text += name + " " + storage::DigestText(digest) + "\n";
  auto file = versionUpload->OpenFileForWriting(ctx, std::string(storage::kDigestsFileName));
  if (!file) return file.error();
  errors::Error err = (*file)->Write(text.data(), text.size());
  errors::Error close_err = (*file)->Close();
  // The writer is closed even after a failed write. The write's error takes precedence.
  return err ? err : close_err;
}

void DiskVersionBuilder::removeWrittenFiles(const context::Context& ctx) {
  // With nothing written, the shared-files lock is not taken at all.
  if (imageFiles.empty() && stateFiles.empty()) return;
  // Deciding that no version lists a name and deleting it happen under the shared-files lock,
  // which a push also holds while it lists a name it is about to use.
  auto shared = logic_.LockSharedFiles(ctx);
  // Without the lock or the reference lists, every file is kept: only names known to be
  // unreferenced are deleted.
  if (!shared) {
    klog::Errorf("keeping the files of vm %s: %s", vmId, shared.error());
    return;
  }
  auto referenced = logic_.getReferencedFiles(ctx, "");
  if (!referenced) {
    klog::Errorf("failed to find the files in use, keeping the files of vm %s: %s", vmId,
                 referenced.error());
    return;
  }
  auto cleanup = [&](const std::set<std::string>& names, const std::set<std::string>& used,
                     const dao::ImageBackend& store, const char* kind) {
    for (const std::string& name : names) {
      if (used.contains(name)) continue;
      // A failed deletion is logged and the loop continues with the next name.
      if (errors::Error err = store.Storage()->Delete(ctx, name)) {
        klog::Errorf("failed to cleanup %s file %q after failed upload: %s", kind, name, err);
      } else {
        klog::Infof("successfully cleaned up %s file %q after failed upload", kind, name);
      }
    }
  };
  cleanup(imageFiles, referenced->images, logic_.ImageBackend(), "image");
  cleanup(stateFiles, referenced->stateFiles, logic_.SFBackend(), "state");
}

}  // namespace registry_logic
