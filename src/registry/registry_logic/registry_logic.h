// The registry logic: the only layer the API handlers call. Built at start-up from the backend
// configuration, it answers listings and template and version look-ups through a lifetime-limited
// cache, checks pushes, reverts versions and deletes templates while keeping shared image and state
// files that other versions still use, records pull and push times, changes architectures and
// resolves download paths.
// Template ids are checked first: an id that cannot be stored answers InvalidVmIdError before
// storage is touched.
//
// Selections: an empty tag means "no tag" and a negative number means "no number".
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/backend/s3/config.h"
#include "platform/context/context.h"
#include "platform/errors/errors.h"
#include "platform/sync/map.h"
#include "registry/backend/dao/reg_cache.h"
#include "registry/backend/dao/vm_backend.h"
#include "registry/registry_logic/coordinator.h"
#include "registry/registry_logic/errors.h"
#include "registry/registry_logic/file_reader.h"
#include "registry/registry_logic/records.h"
#include "registry/storage/storage.h"

namespace registry_logic {

// A version number that selects nothing.
inline constexpr int64_t kNoNumber = -1;

// How often a running push marks itself alive, unless set otherwise (SetUploadHeartbeat).
inline constexpr std::chrono::seconds kDefaultUploadHeartbeat{5};

// Paths of the disk backend's neighbours; the disk backend itself takes its paths from its own
// settings.
struct DiskBackendConfig {
  std::string BasePath;
  std::string LogDirName;
  std::string FilesDirName;
};

// The backend configuration handed to Init ("backend-type": "disk" or "s3").
struct BackendConfig {
  std::string BackendType = "disk";
  DiskBackendConfig Disk;
  internal::backend::s3::Config S3;
};

class VersionBuilder;
struct fileSets;

// A lock held in this process and, through the coordinator, in every process sharing the store;
// released when it goes (the coordinator's part first).
struct FleetLock {
  std::unique_lock<std::mutex> local;
  Coordinator::Handle shared;
};

// RegistryLogic: the template store of one process (or one test), built from the backend
// configuration and handed to the handlers. It owns the wrapped stores, the download registry,
// the object cache, the size cache, the per-key locks and the coordinator it shares the store
// through (a LocalCoordinator unless SetCoordinator gives another).
//
// Every method is thread-safe. Pushes, reverts, template deletions and architecture changes of
// one template hold that template's lock (LockTemplate(id)), so they never interleave, in this
// process or any other that shares the store. Those changes refuse with
// CoordinationUnavailableError, before touching the store, while the coordinator is out of reach;
// reads never ask it.
class RegistryLogic {
 public:
  // Wraps an already built template set with its two stores, registers the stores for
  // downloads and takes `now` as the clock of heartbeat checks and recorded times.
  RegistryLogic(std::string backend_type, std::shared_ptr<storage::VMBackend> vms,
                std::shared_ptr<storage::ImageBackend> images,
                std::shared_ptr<storage::ImageBackend> state_files,
                storage::NowFunc now = storage::SystemNow);
  ~RegistryLogic();
  RegistryLogic(const RegistryLogic&) = delete;
  RegistryLogic& operator=(const RegistryLogic&) = delete;

  const std::string& BackendType() const { return backendType_; }
  const dao::VMBackend& VMsBackend() const { return vms_; }
  const dao::ImageBackend& ImageBackend() const { return vms_.ImgBackend(); }
  const dao::ImageBackend& SFBackend() const { return vms_.SfBackend(); }
  FileReaderManager& FileReader() { return fileReader_; }
  // The current time of the logic's clock.
  storage::Time Now() const { return now_(); }

  // The directory of the disk store; answers name the paths under it relative to it.
  void SetStoreRoot(const std::string& root);
  // The text of err as a client reads it: paths under the store root are relative to it (the
  // service log keeps them whole).
  std::string ClientText(const errors::Error& err) const;

  // Lifetime of every cache entry of the logic (30 s initially; 0 or less: until emptied).
  void SetVmListCacheTTL(std::chrono::nanoseconds ttl);
  // The most templates the detailed listing examines at once (10 initially).
  void SetVmListConcurrency(int n);
  // The heartbeat period that the handlers give the push checks and the version builders:
  // kDefaultUploadHeartbeat unless set. Only tests set another, so as not to wait for an upload
  // to go stale in real time.
  std::chrono::nanoseconds UploadHeartbeat() const;
  void SetUploadHeartbeat(std::chrono::nanoseconds period);

  // Replaces the coordinator; its changes from other processes empty the caches from then on.
  // Before serving.
  void SetCoordinator(std::shared_ptr<Coordinator> coordinator);
  Coordinator& Coord() { return *coordinator_; }

  // The mutex filed under key, created on first request and kept for the life of the object.
  // It serialises this process only: reads take it, and so do writes of one shared file.
  std::mutex& GetLock(const std::string& key);
  // GetLock(id) and the coordinator's lock of the template.
  errors::Result<FleetLock> LockTemplate(const context::Context& ctx, const std::string& id);
  // Held while deciding that no version lists a shared file and deleting it, and by a push while
  // it lists a shared file name it is about to use; so a name is either seen as used or deleted
  // before the push lists it (and then written again or refused by the push).
  errors::Result<FleetLock> LockSharedFiles(const context::Context& ctx);
  // Empties the object cache.
  void InvalidateCache();
  // Empties the object cache and tells the other processes sharing the store that template id
  // changed.
  void Changed(const context::Context& ctx, const std::string& id);

  // Every template that has a name, as {id: name}, in backend order. The answer is the cached
  // list.
  errors::Result<std::shared_ptr<const VMList>> ListVms(const context::Context& ctx);

  // The detailed listing. With a search text only templates whose name, or some version's tag
  // or description, contains it are kept. In-progress uploads take part in the search with what
  // they have written so far.
  errors::Result<std::vector<VMListItem>> GetListVms(const context::Context& ctx,
                                                     const std::optional<std::string>& search);

  // The template record with its committed versions; the answer is the cached object and is
  // read-only. VmNotFoundError when the template or its name is missing.
  errors::Result<std::shared_ptr<const VM>> GetVm(const context::Context& ctx,
                                                  const std::string& id);

  // The template as a push sees it, or null for one that GetVm answers VmNotFoundError. Cached
  // like GetVm's record, and cheaper to make: it reads no sizes, times or file lists.
  errors::Result<std::shared_ptr<const PushTarget>> GetPushTarget(const context::Context& ctx,
                                                                  const std::string& id);

  // The record of one version, or none for an in-progress upload.
  static errors::Result<std::optional<VmVersion>> DAOVersionToVMVersion(
      const context::Context& ctx, const dao::Version& version);
  // The tag of one version, or none for an in-progress upload.
  static errors::Result<std::optional<std::string>> CommittedTag(const context::Context& ctx,
                                                                 storage::Version& stored);

  // The version with that number, else the first with that tag, else the latest committed one.
  // NoVmVersionsError when there is none or an in-progress upload is selected.
  errors::Result<VmVersion> GetVersion(const context::Context& ctx, const std::string& id,
                                       const std::string& tag, int64_t number);

  // The store path ("store name/path in store") of a file: object type "vm_file" (needs id and
  // number), "image_file" or "state_file". FileNotFoundError for another type or an empty name.
  errors::Result<std::string> GetDownloadPath(const context::Context& ctx,
                                              const std::string& object_type,
                                              const std::string& file_name, const std::string& id,
                                              int64_t number);

  // The digests of the files of the version selected as GetVersion does, as {name:
  // "sha256:HEX"}: those recorded at its push, and for shared files without one the store's
  // record. A version pushed before digests were kept may answer fewer files, or none.
  errors::Result<std::map<std::string, std::string>> GetVersionDigests(const context::Context& ctx,
                                                                       const std::string& id,
                                                                       const std::string& tag,
                                                                       int64_t number);

  // The files of the version selected as GetVersion does: its configuration, NVRAM file and
  // further files of its own (those its digests name), then its images and state files, each
  // with its size and recorded digest. Errors as GetVersion's, and store errors other than a
  // missing file.
  errors::Result<std::vector<VersionFile>> GetVersionFiles(const context::Context& ctx,
                                                           const std::string& id,
                                                           const std::string& tag, int64_t number);

  // The recorded digest of the file at a download path ("store name/path in store"); none when
  // no digest is recorded for it.
  errors::Result<std::optional<storage::Digest>> FileDigest(const context::Context& ctx,
                                                            const std::string& download_path);

  // Whether the template has as its latest version an upload whose last heartbeat is at most two
  // heartbeats old.
  errors::Result<bool> HasVersionUploadInProgress(const context::Context& ctx,
                                                  const std::string& id,
                                                  std::chrono::nanoseconds heartbeat);

  // The push check. target is the template's GetPushTarget, or null for a new template. Refuses a
  // used tag (VersionAlreadyExistError) and a live upload (VersionUploadInProgressError), and
  // answers which of the named state and image files the stores hold.
  errors::Result<VersionCreationResponse> CheckVersionCreationRequest(
      const context::Context& ctx, const PushTarget* target, const std::string& tag,
      const std::vector<std::string>& state_files, const std::vector<std::string>& images,
      std::chrono::nanoseconds heartbeat);

  // Revert: removes the selected version (by tag, else number, else the last) and every later
  // one, and the image and state files that no remaining version of any template lists.
  // VersionUploadInProgressError while a push of the template runs (PushRunning).
  errors::Error DeleteVersion(const context::Context& ctx, const std::string& id,
                              const std::string& tag, int64_t number);

  // Removes the template and the image and state files that no other template lists.
  // VersionUploadInProgressError while a push of the template runs (PushRunning).
  errors::Error DeleteVmAndFiles(const context::Context& ctx, const std::string& id);

  // Finishes the deletions that a crash or a failure left: releases the shared files of every
  // retired version and template that nothing in sight lists, then purges them. Run at start-up
  // and after every revert and template deletion; a retired item that cannot be read or whose
  // files cannot all be deleted is logged at ERROR and kept for the next pass. The versions of
  // template first (a reverted one) are looked at first: when they list every file the retired
  // items list, nothing is released and no other template needs to be read.
  errors::Error CompleteDeletions(const context::Context& ctx, const std::string& first = "");

  // Removes the temporary files ("NAME.upload") that pushes which never finished left in the
  // shared stores: those of the given names (the lists of a stale upload being cleaned up), or,
  // without names, every one (start-up, before any push runs). A temporary file that a push of
  // this process is receiving stays, and so does one that a version lists under that very name.
  errors::Error RemoveUploadLeftovers(const context::Context& ctx, const fileSets* names = nullptr);

  // Pushes are registered with the coordinator by the version builders, from the moment the
  // upload exists until it is committed or rolled back. Reverts and deletions of such a template
  // answer VersionUploadInProgressError instead of breaking the push.
  errors::Result<bool> PushRunning(const context::Context& ctx, const std::string& id);

  // Records the current time as the last pull of the version with that number, else of the
  // first version with that tag. NoVmVersionsError when neither selects a version.
  errors::Error TouchLastPull(const context::Context& ctx, const std::string& id,
                              const std::string& tag, int64_t number);

  // Gives every version without a last pull or last push time its last change as that time.
  errors::Error InitializeLastPullAndPush(const context::Context& ctx);

  // Records a template's architecture; NoSuchTemplate when it does not exist.
  errors::Error ChangeTemplateArch(const context::Context& ctx, const std::string& id,
                                   const std::string& arch);

  // Total and free bytes of the template store.
  storage::Capacity GetDiskInfo(const context::Context& ctx);

  // The version builder of the configured backend; "unsupported backend type: %s" for any other.
  errors::Result<std::unique_ptr<VersionBuilder>> NewVersionBuilder();

 private:
  friend class DiskVersionBuilder;  // releases a failed push's files that nothing lists
  friend class Scrubber;            // reads every listed file
  using cacheList = std::vector<VMListCacheItem>;

  // The template's handle: the one a context made by WithSharedLookups holds, else a new one.
  errors::Result<dao::VM> lookup(const context::Context& ctx, const std::string& id);
  std::chrono::nanoseconds listVmsTTL() const;
  int listVmsConcurrency() const;
  errors::Result<VM> buildVm(const context::Context& ctx, const std::string& id);
  errors::Result<std::shared_ptr<const cacheList>> cachedListVms(const context::Context& ctx);
  errors::Result<cacheList> listVms(const context::Context& ctx, const std::vector<dao::VM>& vms);
  // Every name listed by any version (in-progress uploads included) of every template but
  // ignored_id.
  // The digests file of a version, {} when it has none.
  errors::Result<std::map<std::string, storage::Digest>> readVersionDigests(
      const context::Context& ctx, const std::string& id, int64_t number);
  errors::Result<fileSets> getReferencedFiles(const context::Context& ctx,
                                              const std::string& ignored_id);
  // The names of candidates that some version lists: those of template first when they cover
  // every candidate, else getReferencedFiles over every template.
  errors::Result<fileSets> referencedAmong(const context::Context& ctx, const fileSets& candidates,
                                           const std::string& first);

  std::string backendType_;
  std::string storeRootPrefix_;  // "<root>/", empty when paths are relative already
  storage::NowFunc now_;
  dao::VMBackend vms_;
  FileReaderManager fileReader_;
  dao::RegCache cache_;
  std::atomic<int64_t> ttlNanos_{std::chrono::nanoseconds(std::chrono::seconds(30)).count()};
  std::atomic<int> concurrency_{10};
  std::atomic<int64_t> heartbeatNanos_{std::chrono::nanoseconds(kDefaultUploadHeartbeat).count()};
  platform::sync::Map<std::string, std::shared_ptr<std::mutex>> lockMap_;
  std::mutex sharedFilesMu_;
  std::mutex sweepMu_;
  std::shared_ptr<Coordinator> coordinator_;
};

// A context under which the logic looks each template up once: the steps of one request that
// read a template (its record, the push check) share one handle and with it one listing. For
// the reads of one request; a change made under the template's lock looks it up afresh.
context::Context WithSharedLookups(const context::Context& ctx);

// Builds the logic over the configured backend: "disk", or "s3" (its start-up failures answered
// as "S3: %w"); any other type answers "unsupported backend type %s".
errors::Result<std::unique_ptr<RegistryLogic>> Init(const BackendConfig& config);

}  // namespace registry_logic
