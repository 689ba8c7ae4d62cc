// DiskVersionBuilder: the version builder of the disk backend. Image and state files are received
// under a temporary name ("NAME.upload") in their shared store and renamed when complete; VM
// files are written into the upload itself. Contents stream through in bounded chunks. A failed
// push removes the image and state files it wrote that no version lists.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "platform/sync/group.h"
#include "registry/backend/dao/vm_backend.h"
#include "registry/registry_logic/coordinator.h"
#include "registry/registry_logic/heartbeat.h"
#include "registry/registry_logic/version_builder.h"

namespace registry_logic {

class RegistryLogic;

class DiskVersionBuilder : public VersionBuilder {
 public:
  // The builder writes into logic's stores and takes its locks; logic outlives it.
  explicit DiskVersionBuilder(RegistryLogic& logic) : logic_(logic) { closing.SetLimit(2); }
  ~DiskVersionBuilder() override;

  errors::Error Finish(const context::Context& ctx, const errors::Error& body_error) override;
  errors::Error InitVersion(const context::Context& ctx, const std::string& id,
                            const std::string& tag, const std::string& arch,
                            std::chrono::nanoseconds heartbeat) override;
  bool WriteImageFile(const context::Context& ctx, const UploadedFile& file) override;
  bool WriteStateFile(const context::Context& ctx, const UploadedFile& file) override;
  bool WriteVmFile(const context::Context& ctx, const UploadedFile& file) override;

 protected:
  // Receives one part into a shared store, listing its name in list first (once per push:
  // sizes holds the size counted for each name already received). The disk store receives it
  // under a temporary name and renames it when complete.
  virtual bool writeSharedFile(const context::Context& ctx, const UploadedFile& file,
                               const dao::ImageBackend& store, storage::Writer* list,
                               std::map<std::string, int64_t>& sizes);
  // The common start of writeSharedFile: checks the name, lists it and takes its lock; false
  // when the push failed or fails now.
  bool startSharedFile(const context::Context& ctx, const std::string& name,
                       const dao::ImageBackend& store, storage::Writer* list,
                       const std::map<std::string, int64_t>& sizes,
                       std::unique_lock<std::mutex>& lock);
  // An empty part refers to a file the store already holds: counts its stored size and takes
  // its recorded digest (checked against the part's announced one).
  bool receivedHeld(const context::Context& ctx, const UploadedFile& file,
                    const dao::ImageBackend& store, std::map<std::string, int64_t>& sizes);
  // Whether the part's content matches the digest the client announced for it (or it announced
  // none); fails the push with DigestMismatchError otherwise.
  bool verified(const UploadedFile& file, const storage::Digest& digest);
  // Records a received shared file's digest in its store and for the version.
  bool recordDigest(const context::Context& ctx, const dao::ImageBackend& store,
                    const std::string& name, const storage::Digest& digest);
  // Lists name in list (once per push) where a concurrent deletion sees it; false after a
  // failure.
  bool listSharedFile(const context::Context& ctx, const std::string& name, storage::Writer* list,
                      const std::map<std::string, int64_t>& sizes);
  // Takes the lock of one shared file, which pushes of the same file take in turn; false after
  // the context ended while waiting.
  bool lockSharedFile(const context::Context& ctx, const dao::ImageBackend& store,
                      const std::string& name, std::unique_lock<std::mutex>& lock);
  // Counts a received shared file of that size (once per name) and answers true.
  bool received(const std::string& name, int64_t size, std::map<std::string, int64_t>& sizes);
  // Notes that this push wrote name into store (the image or the state-file store): a failed
  // push removes it again unless some version lists it.
  void wrote(const dao::ImageBackend& store, const std::string& name);
  // Refuses a file name the store keeps for itself or cannot hold; false after a refusal.
  bool acceptName(const std::string& name, storage::FileKind kind);
  // Marks the push as failed for cause (kept when it is the first) and answers false.
  bool fail(errors::Error cause);

  RegistryLogic& logic_;
  std::string vmId;
  bool succeeded = false;

 private:
  enum class startResult { kStarted, kStaleRemoved };

  // One attempt at starting the upload; kStaleRemoved when a stale upload was in the way and
  // its removal was attempted. REQUIRES: the template's lock held.
  errors::Result<startResult> start(const context::Context& ctx, const std::string& tag,
                                    const std::string& arch);
  // Whether the upload in the way (the template's latest version) is stale: no heartbeat for
  // four periods, or owned by no push that the coordinator, seeing every push, knows of.
  errors::Result<bool> staleUpload(const context::Context& ctx, storage::Version& latest);
  // Opens the upload's lists, records its tag and push time and registers the push.
  errors::Error prepareUpload(const context::Context& ctx, const std::string& tag);
  // Closes the lists; false when one of them could not be finished.
  bool closeLists();
  // Discards the upload (and the template when the push created it); answers VersionUploadError.
  errors::Error rollback(const context::Context& ctx);
  // After a rollback: deletes the image and state files this push wrote that no version lists.
  void removeWrittenFiles(const context::Context& ctx);
  bool newVM = false;
  std::unique_ptr<storage::Writer> imagesFile;
  std::unique_ptr<storage::Writer> statesFile;
  std::shared_ptr<storage::VersionUpload> versionUpload;
  std::shared_ptr<storage::VM> vm;
  std::chrono::nanoseconds uploadHeartBeat{0};
  std::unique_ptr<heartbeat> uploadInProgress;
  int64_t totalSize = 0;
  // Registers the push with the coordinator among the running ones while it lives.
  Coordinator::Handle pushRegistration;
  // Sizes counted for the image and state files received so far, by name.
  std::map<std::string, int64_t> imageSizes;
  std::map<std::string, int64_t> stateSizes;
  // The image and state files this push wrote into their stores.
  std::set<std::string> imageFiles;
  std::set<std::string> stateFiles;
  // Writes the version's digests file from digests.
  errors::Error writeDigests(const context::Context& ctx);
  // The digest of each file of the version, by name. A VM file sent twice (appended to) has
  // none: its digest would need its earlier bytes.
  std::map<std::string, storage::Digest> digests;
  std::set<std::string> vmFilesWritten;
  // Parts written; a push that wrote none is rolled back.
  int filesWritten = 0;
  // What failed the push first, handed to the caller inside VersionUploadError.
  errors::Error failure;
  // VM files are finished (closed) while the next parts arrive; Finish waits for them before it
  // commits. The first failure to finish one fails the push there.
  std::mutex closeLock;
  errors::Error closeFailure;
  platform::sync::Group closing;
};

}  // namespace registry_logic
