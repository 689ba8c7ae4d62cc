// The S3 backend's template, version and upload handles: cheap per-request records over the
// keys laid out in vm_backend.h.
//
// A template handle lists the template's objects once, when it is first asked for its versions,
// architecture or size, and answers from that listing until a change made through it, or through
// a version or upload handle made from it, forgets the listing: versions in sight, which of them
// are uploads, their configuration file names, and which small objects exist at which version
// (read through the backend's object cache, so an object already read costs no request).
// A retirement keeps the listing, with the version out of sight. Version handles made by
// Versions answer from their template's current listing; those made by GetVersionByNumber ask
// the store each time.
#pragma once

#include <atomic>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "internal/backend/s3/vm_backend.h"
#include "registry/common/version_config_file.h"
#include "registry/storage/storage.h"

namespace internal::backend::s3 {

// The objects of one version as a listing showed them, by name (the key's last segment).
using ListedObjects = std::map<std::string, ::s3::ListedObject>;

// What one listing of a template showed.
struct TemplateListing {
  uint64_t generation = 0;  // of the handle's changes, when the listing was asked for
  ListedObjects own;        // arch, size.cache
  std::map<int64_t, std::shared_ptr<const ListedObjects>> visible;  // the versions in sight
  std::vector<int64_t> hidden;  // numbers whose prefix holds a retired version's leftovers
};

class VM : public storage::VM, public std::enable_shared_from_this<VM> {
 public:
  VM(std::string id, std::shared_ptr<VMBackend> bkd)
      : id(std::move(id)), bkd(std::move(bkd)), vmDir(this->bkd->Conf().VmsDir) {}

  errors::Error DeleteVersion(const context::Context& ctx, int64_t number) override;
  errors::Result<std::string> GetArch(const context::Context& ctx) override;
  errors::Result<int64_t> GetSize(const context::Context& ctx) override;
  errors::Result<std::shared_ptr<storage::Version>> GetVersionByNumber(const context::Context& ctx,
                                                                       int64_t number) override;
  std::string ID() const override { return id; }
  errors::Error InvalidateSize(const context::Context& ctx) override;
  errors::Result<std::string> Name(const context::Context& ctx) override;
  // Numbers the upload after the versions of the handle's listing (made now if it has none).
  // REQUIRES: the template's lock, held since before that listing was made.
  errors::Result<std::shared_ptr<storage::VersionUpload>> NewVersion(
      const context::Context& ctx) override;
  errors::Error SetArch(const context::Context& ctx, const std::string& arch) override;
  errors::Error SetSize(const context::Context& ctx, int64_t size) override;
  errors::Result<std::vector<std::shared_ptr<storage::Version>>> Versions(
      const context::Context& ctx) override;
  errors::Error RetireVersion(const context::Context& ctx, int64_t number) override;

  // "vm_dir/ID/".
  std::string Prefix() const { return vmDir + "/" + id + "/"; }
  const std::shared_ptr<VMBackend>& Backend() const { return bkd; }
  // Forgets the listing after a change of the template.
  void forgetListing();
  // The template's listing: the one this handle made since its last change, else a new one.
  errors::Result<std::shared_ptr<const TemplateListing>> listing(const context::Context& ctx);
  // Moves on with every forgetListing.
  uint64_t listingGeneration();

 private:
  errors::Result<std::shared_ptr<const TemplateListing>> listAfresh(const context::Context& ctx);
  // A small object of the template's own, as listed; NotFoundError when it is missing.
  errors::Result<std::string> readOwn(const context::Context& ctx, const std::string& name);
  errors::Error writeOwn(const context::Context& ctx, const std::string& name,
                         const std::string& content);
  // After version number was retired: the listing shows it out of sight (kHidden), or with
  // its objects removed (kGone).
  enum class Seen { kHidden, kGone };
  void changedVersion(int64_t number, Seen now);
  // After a change of one of the template's own objects: the listing now shows content
  // (none: the object is gone), or, when what the store holds is unknown, is forgotten.
  void changedOwn(const std::string& name, std::optional<std::optional<std::string>> content);

  const std::string id;
  const std::shared_ptr<VMBackend> bkd;
  const std::string vmDir;
  std::mutex listingLock;
  std::shared_ptr<const TemplateListing> listed;
  uint64_t generation = 0;
};

class Version : public storage::Version {
 public:
  // listed: the version's objects as its template's listing of that generation showed them,
  // if it was listed.
  Version(std::shared_ptr<VM> vm, int64_t number,
          std::shared_ptr<const ListedObjects> listed = nullptr, uint64_t generation = 0)
      : vm(std::move(vm)),
        versionNumberString(std::to_string(number)),
        number(number),
        listed(std::move(listed)),
        seen(generation) {}

  std::string GetConfigFile(const context::Context& ctx) override;
  storage::Time GetCreationDate(const context::Context& ctx) override;
  errors::Result<std::string> GetDescription(const context::Context& ctx) override;
  errors::Result<std::string> GetDownloadPath(const context::Context& ctx,
                                              const std::string& name) override;
  errors::Result<std::vector<std::string>> GetImages(const context::Context& ctx) override;
  errors::Result<int64_t> GetLastPull(const context::Context& ctx) override;
  errors::Result<int64_t> GetLastPush(const context::Context& ctx) override;
  std::string GetNVRAMFile() const override { return "nvram"; }
  errors::Result<int64_t> GetSize(const context::Context& ctx) override;
  std::string GetStateFile(const context::Context& ctx) override;
  errors::Result<std::vector<std::string>> GetStateFiles(const context::Context& ctx) override;
  errors::Result<bool> IsUploading(const context::Context& ctx) override;
  errors::Result<storage::Time> LastUpdated(const context::Context& ctx) override;
  int64_t Number() const override { return number; }
  errors::Error SetLastPull(const context::Context& ctx, storage::Time t) override;
  errors::Error SetLastPush(const context::Context& ctx, storage::Time t) override;
  errors::Error SetSize(const context::Context& ctx, int64_t size) override;
  errors::Result<std::string> Tag(const context::Context& ctx) override;

  // The configuration file parsed.
  errors::Result<common::VersionConfigFile> readConfigYAML(const context::Context& ctx);
  // One of the version's lists; NotFoundError when it is missing.
  errors::Result<std::vector<std::string>> getDepsFromFile(const context::Context& ctx,
                                                           const std::string& name);

 private:
  std::string key(const std::string& name) const {
    return vm->Prefix() + versionNumberString + "/" + name;
  }
  errors::Result<int64_t> markerSeconds(const context::Context& ctx, const std::string& name);
  // A small object of the version; NotFoundError when it is missing.
  errors::Result<std::string> read(const context::Context& ctx, const std::string& name);
  errors::Result<std::optional<storage::Time>> markTime(const context::Context& ctx,
                                                        const std::string& name);
  // The version's objects in its template's current listing; null when the version was not
  // listed (or the listing failed): then the store is asked.
  std::shared_ptr<const ListedObjects> objects(const context::Context& ctx);
  // The template changed through this handle.
  void changed() { vm->forgetListing(); }

  const std::shared_ptr<VM> vm;
  const std::string versionNumberString;
  const int64_t number;
  std::mutex listedLock;
  std::shared_ptr<const ListedObjects> listed;
  uint64_t seen;
};

class VersionUpload : public storage::VersionUpload {
 public:
  // fresh: the upload was just started under a number that holds nothing else, so its lists
  // do not exist before they are first opened.
  VersionUpload(std::shared_ptr<VM> vm, int64_t number, bool fresh = false)
      : vm(std::move(vm)), versionDirName(std::to_string(number)), fresh(fresh) {}

  errors::Error Commit(const context::Context& ctx) override;
  // The lists are ListWriters; every other file a BlobWriter that stores empty files too and
  // replaces what the name held.
  errors::Result<std::unique_ptr<storage::Writer>> OpenFileForWriting(
      const context::Context& ctx, const std::string& name) override;
  errors::Error Rollback(const context::Context& ctx) override;
  errors::Error SetLastPush(const context::Context& ctx, storage::Time t) override;
  errors::Error SetSize(const context::Context& ctx, int64_t size) override;
  errors::Error SetTag(const context::Context& ctx, const std::string& tag) override;
  errors::Error Touch(const context::Context& ctx) override;

 private:
  std::string key(const std::string& name) const {
    return vm->Prefix() + versionDirName + "/" + name;
  }

  const std::shared_ptr<VM> vm;
  const std::string versionDirName;
  const bool fresh;
  std::mutex openedLock;
  std::set<std::string> opened;     // lists opened so far
  std::atomic<bool> tagged{false};  // the tag is in the store
  std::future<void> remembering;    // the last push time's filing in the cache (joined on drop)
};

}  // namespace internal::backend::s3
