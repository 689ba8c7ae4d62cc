// The storage contract of the template store: the template set, one template, one version, a
// version being uploaded, and a flat store of shared image or state files. The disk and S3
// backends implement it; registry code calls it directly, and through the dao wrappers for the
// computed answers (sizes, last changes, default architecture).
//
// Every operation that touches storage takes the caller's context first. Implementations must
// accept concurrent calls. Operations answer storage::NotFoundError exactly where noted, since
// callers branch on it; a name or path that would leave the store answers InvalidNameError.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/context/context.h"
#include "platform/errors/errors.h"
#include "registry/storage/digest.h"
#include "registry/storage/errors.h"
#include "registry/storage/names.h"
#include "registry/storage/stream.h"
#include "registry/storage/time.h"

namespace storage {

// Capacity of the file system or bucket behind a store, in bytes.
struct Capacity {
  int64_t total = 0;
  int64_t free = 0;
};

// A version being written. Its number is fixed when the upload starts.
class VersionUpload {
 public:
  virtual ~VersionUpload() = default;
  // Turns the upload into a committed version with the same number.
  virtual errors::Error Commit(const context::Context& ctx) = 0;
  // Creates or opens a file of the version; data written is appended.
  virtual errors::Result<std::unique_ptr<Writer>> OpenFileForWriting(const context::Context& ctx,
                                                                     const std::string& name) = 0;
  // Discards the upload and everything written into it.
  virtual errors::Error Rollback(const context::Context& ctx) = 0;
  virtual errors::Error SetLastPush(const context::Context& ctx, Time t) = 0;
  virtual errors::Error SetSize(const context::Context& ctx, int64_t size) = 0;
  // Records the tag, replacing any earlier one.
  virtual errors::Error SetTag(const context::Context& ctx, const std::string& tag) = 0;
  // Heartbeat: marks the upload alive at the current time (feeds Version::LastUpdated).
  virtual errors::Error Touch(const context::Context& ctx) = 0;
};

// One version of a template, committed or in progress.
class Version {
 public:
  virtual ~Version() = default;
  // File name of the version's configuration file.
  virtual std::string GetConfigFile(const context::Context& ctx) = 0;
  // "creation_date" of the configuration file; kZeroTime when it cannot be read.
  virtual Time GetCreationDate(const context::Context& ctx) = 0;
  // "description" of the configuration file.
  virtual errors::Result<std::string> GetDescription(const context::Context& ctx) = 0;
  // Store-relative path of one of the version's own files; NotFoundError when it does not exist.
  virtual errors::Result<std::string> GetDownloadPath(const context::Context& ctx,
                                                      const std::string& name) = 0;
  // Image file names the version uses, in upload order.
  virtual errors::Result<std::vector<std::string>> GetImages(const context::Context& ctx) = 0;
  // Seconds since the epoch; 0 when never recorded.
  virtual errors::Result<int64_t> GetLastPull(const context::Context& ctx) = 0;
  virtual errors::Result<int64_t> GetLastPush(const context::Context& ctx) = 0;
  // File name of the NVRAM file.
  virtual std::string GetNVRAMFile() const = 0;
  // The recorded version size; NotFoundError when none is recorded.
  virtual errors::Result<int64_t> GetSize(const context::Context& ctx) = 0;
  // "state_file" of the configuration file; empty when it cannot be read.
  virtual std::string GetStateFile(const context::Context& ctx) = 0;
  // State file names the version uses, in upload order.
  virtual errors::Result<std::vector<std::string>> GetStateFiles(const context::Context& ctx) = 0;
  // True while the version is an in-progress upload.
  virtual errors::Result<bool> IsUploading(const context::Context& ctx) = 0;
  // The later of the upload's last heartbeat and the version's last change.
  virtual errors::Result<Time> LastUpdated(const context::Context& ctx) = 0;
  virtual int64_t Number() const = 0;
  virtual errors::Error SetLastPull(const context::Context& ctx, Time t) = 0;
  virtual errors::Error SetLastPush(const context::Context& ctx, Time t) = 0;
  virtual errors::Error SetSize(const context::Context& ctx, int64_t size) = 0;
  // The version's tag, exactly as stored.
  virtual errors::Result<std::string> Tag(const context::Context& ctx) = 0;
};

// A version, or a whole template, taken out of sight by a single step (VM::RetireVersion,
// VMBackend::Retire). It stays, with the lists of the shared files it used, until Purge, so that
// a deletion that stops half-way can be finished later: the shared files are released first,
// then the retired item is purged.
class Retired {
 public:
  virtual ~Retired() = default;
  // A name for log lines.
  virtual std::string Name() const = 0;
  // Every image (state file) name that the retired version, or any version of the retired
  // template, lists. Lists that were never written count as empty.
  virtual errors::Result<std::vector<std::string>> GetImages(const context::Context& ctx) = 0;
  virtual errors::Result<std::vector<std::string>> GetStateFiles(const context::Context& ctx) = 0;
  // Removes the retired item for good; one already gone is not an error.
  virtual errors::Error Purge(const context::Context& ctx) = 0;
};

// One template.
class VM {
 public:
  virtual ~VM() = default;
  // Removes that version and an in-progress upload carrying that number, then forgets the
  // recorded template size.
  virtual errors::Error DeleteVersion(const context::Context& ctx, int64_t number) = 0;
  // The recorded architecture; empty when none is recorded.
  virtual errors::Result<std::string> GetArch(const context::Context& ctx) = 0;
  // The recorded template size; NotFoundError when none is recorded.
  virtual errors::Result<int64_t> GetSize(const context::Context& ctx) = 0;
  // A handle on that version; whether it exists is not checked.
  virtual errors::Result<std::shared_ptr<Version>> GetVersionByNumber(const context::Context& ctx,
                                                                      int64_t number) = 0;
  virtual std::string ID() const = 0;
  // Forgets the recorded template size; nothing recorded is not an error.
  virtual errors::Error InvalidateSize(const context::Context& ctx) = 0;
  // "name" of the configuration file of the latest committed version; empty when there is none.
  virtual errors::Result<std::string> Name(const context::Context& ctx) = 0;
  // Starts an upload whose number is the current count of versions.
  virtual errors::Result<std::shared_ptr<VersionUpload>> NewVersion(
      const context::Context& ctx) = 0;
  virtual errors::Error SetArch(const context::Context& ctx, const std::string& arch) = 0;
  virtual errors::Error SetSize(const context::Context& ctx, int64_t size) = 0;
  // All versions ascending by number, an in-progress upload last; element i has Number() i.
  virtual errors::Result<std::vector<std::shared_ptr<Version>>> Versions(
      const context::Context& ctx) = 0;
  // Takes that version (committed, or an upload of that number) out of sight in one step, to be
  // found by VMBackend::ListRetired, then forgets the recorded template size. A version that
  // does not exist is not an error. Retiring the newest version first keeps the numbering
  // without gaps at every moment.
  virtual errors::Error RetireVersion(const context::Context& ctx, int64_t number) = 0;
};

// The set of templates of one backend.
class VMBackend {
 public:
  virtual ~VMBackend() = default;
  // The store's name, a single path element, under which downloads find it.
  virtual std::string BaseName() const = 0;
  // Creates an empty template; the architecture may be left to the caller's SetArch.
  virtual errors::Result<std::shared_ptr<VM>> Create(const context::Context& ctx,
                                                     const std::string& id,
                                                     const std::string& arch) = 0;
  // Removes the template and everything under it; a missing template is not an error.
  virtual errors::Error Delete(const context::Context& ctx, const std::string& id) = 0;
  // Storage capacity; {0, 0} when it cannot be determined.
  virtual Capacity DiskInfo(const context::Context& ctx) = 0;
  // NotFoundError when the template does not exist.
  virtual errors::Result<std::shared_ptr<VM>> Get(const context::Context& ctx,
                                                  const std::string& id) = 0;
  // Time of the last change to the set of templates.
  virtual Time LastUpdated(const context::Context& ctx) = 0;
  virtual errors::Result<std::vector<std::shared_ptr<VM>>> List(const context::Context& ctx) = 0;
  // Opens a file by its store-relative path (template id / version / file name).
  virtual errors::Result<std::unique_ptr<Stream>> OpenReader(const context::Context& ctx,
                                                             const std::string& path) = 0;
  // Takes the template out of sight in one step, to be found by ListRetired; NotFoundError
  // when it does not exist.
  virtual errors::Error Retire(const context::Context& ctx, const std::string& id) = 0;
  // Every retired template and retired version not purged yet.
  virtual errors::Result<std::vector<std::shared_ptr<Retired>>> ListRetired(
      const context::Context& ctx) = 0;
  // Forgets what the store keeps in memory about template id (every template for ""), which
  // another process sharing the store changed. Nothing by default.
  virtual void ChangedElsewhere(const std::string& id) { (void)id; }
};

// A flat store of files named by the client: the image store or the state-file store.
class ImageBackend {
 public:
  virtual ~ImageBackend() = default;
  // The store's name, a single path element.
  virtual std::string BaseName() const = 0;
  // Removes the file; a missing file is not an error.
  virtual errors::Error Delete(const context::Context& ctx, const std::string& name) = 0;
  // The file's path under the store's name; existence is not checked.
  virtual std::string GetDownloadPath(const std::string& name) const = 0;
  // Creates the file, or opens it for appending.
  virtual errors::Result<std::unique_ptr<Writer>> OpenFileForWriting(const context::Context& ctx,
                                                                     const std::string& name) = 0;
  // NotFoundError when the file does not exist.
  virtual errors::Result<std::unique_ptr<Stream>> OpenReader(const context::Context& ctx,
                                                             const std::string& name) = 0;
  virtual errors::Error Rename(const context::Context& ctx, const std::string& old_name,
                               const std::string& new_name) = 0;
  // The names of the files held under a temporary name (ending in kUploadSuffix) while they are
  // received; none in a store that receives files under their final name.
  virtual errors::Result<std::vector<std::string>> ListUploads(const context::Context& ctx) = 0;
  // The digest recorded for the file, under kDigestDirName; NotFoundError when none is. Delete
  // removes the record with the file.
  virtual errors::Result<Digest> GetDigest(const context::Context& ctx,
                                           const std::string& name) = 0;
  // Records the digest of the file, replacing an earlier record.
  virtual errors::Error SetDigest(const context::Context& ctx, const std::string& name,
                                  const Digest& digest) = 0;
  // Removes the file's digest record; a missing record is not an error. A file about to be
  // replaced loses its record first, so that no crash can pair the new bytes with the old one.
  virtual errors::Error DeleteDigest(const context::Context& ctx, const std::string& name) = 0;
};

}  // namespace storage
