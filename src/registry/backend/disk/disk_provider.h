// DiskProvider: every file-system call of the disk store, with paths relative to one base path.
// Immutable after creation and safe for concurrent use.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/context/context.h"
#include "platform/errors/errors.h"
#include "registry/backend/disk/file_system.h"
#include "registry/backend/disk/file_wrapper.h"
#include "registry/backend/disk/shared_files.h"
#include "registry/storage/names.h"
#include "registry/storage/time.h"

namespace disk {

// A failed file-system call: the operation, the full path and the system's error number. The
// text reads "open vm_dir/x/tag: No such file or directory".
class PathError : public errors::ErrorNode {
 public:
  PathError(std::string op, std::string path, int err)
      : Op(std::move(op)), Path(std::move(path)), Errno(err) {}
  std::string Message() const override;
  std::string Op;
  std::string Path;
  int Errno;
};

// A PathError; a NotFoundError with its text when the system said the path does not exist; with
// storage::ErrNoSpace beside it when the file system or the quota is full.
errors::Error NewPathError(std::string op, std::string path, int err);

// Whether err is (or wraps) a PathError for a path that does not exist.
bool IsNotExist(const errors::Error& err);

// Prefixes of hidden directories (listings leave out every name that begins with "."): a tree
// being removed, and a retired version or template whose shared files are still to be released.
inline constexpr std::string_view kRemovingPrefix = ".removing-";
inline constexpr std::string_view kRetiredPrefix = ".retired-";

// A fresh hidden name: prefix, this process's id, the time and a counter.
std::string HiddenName(std::string_view prefix);
// Whether a hidden name with that prefix was made by an earlier process (a leftover of a crash).
bool HiddenByOtherProcess(std::string_view name, std::string_view prefix);

class DiskProvider {
 public:
  // With durable, every file written is synced when closed, a rename syncs its directory and
  // SyncTree and SyncDir sync; without, they leave it to the system. fs carries those calls.
  explicit DiskProvider(std::string base_path, storage::NowFunc now = storage::SystemNow,
                        bool durable = true, std::shared_ptr<FileSystem> fs = SystemFileSystem());

  const std::string BasePath;
  const std::string SizeFileName{storage::kSizeFileName};
  const std::string ArchFileName{storage::kArchFileName};
  const std::string TmpSizeFilePrefix{storage::kTmpSizeFilePrefix};

  // The full path of a base-relative path.
  std::string FullPath(std::string_view path) const;
  // The current time of the provider's clock.
  storage::Time Now() const { return now_(); }

  // Creates the directory and its missing parents (mode 0777 before the umask); when durable,
  // syncs the parent of the directory.
  errors::Error CreateDir(const context::Context& ctx, std::string_view path) const;
  // The sorted names in dir (only directories when dirs_only), leaving out the storage::Hidden
  // ones (names that begin with "." or TmpSizeFilePrefix, SizeFileName and ArchFileName).
  errors::Result<std::vector<std::string>> ListDir(const context::Context& ctx,
                                                   std::string_view dir, bool dirs_only) const;
  // The sorted names in dir that end with suffix.
  errors::Result<std::vector<std::string>> ListFiles(const context::Context& ctx,
                                                     std::string_view dir,
                                                     std::string_view suffix) const;
  // The sorted names of the directories in dir that begin with prefix (hidden ones included).
  errors::Result<std::vector<std::string>> ListHidden(const context::Context& ctx,
                                                      std::string_view dir,
                                                      std::string_view prefix) const;
  // Opens path with open(2) flags; on failure writes through PATH.upload instead, which Close
  // moves onto PATH.
  errors::Result<std::unique_ptr<FileWrapper>> OpenFile(const context::Context& ctx,
                                                        std::string_view path, int flags) const;
  // Opens a regular file read-only; a missing file, or anything that is not a regular file, is a
  // storage::NotFoundError with the system's text. Readers of one file share its descriptor.
  errors::Result<std::unique_ptr<storage::Stream>> OpenReader(const context::Context& ctx,
                                                              std::string_view path) const;
  // Removes one file; a missing file is an error.
  errors::Error DeleteFile(const context::Context& ctx, std::string_view dir,
                           std::string_view name) const;
  // Removes the tree; a missing tree is not an error.
  errors::Error DeleteDir(const context::Context& ctx, std::string_view path) const;
  // Renames dir/name to a fresh hidden name with prefix in the same directory and answers it;
  // NotFoundError when dir/name does not exist.
  errors::Result<std::string> Hide(const context::Context& ctx, std::string_view dir,
                                   std::string_view name, std::string_view prefix) const;
  // Removes dir/name so that it leaves every listing at once: hidden by one rename, then removed.
  // A crash in between leaves a hidden directory that start-up removes. Missing is not an error.
  errors::Error RemoveDir(const context::Context& ctx, std::string_view dir,
                          std::string_view name) const;
  // False only when the path does not exist.
  std::pair<std::string, bool> PathExists(const context::Context& ctx, std::string_view path) const;
  // Renames a file or directory within dir, then syncs dir when durable.
  errors::Error Rename(const context::Context& ctx, std::string_view dir, std::string_view old_name,
                       std::string_view new_name) const;
  // Creates the file empty if missing, then sets its access and modification times to t.
  errors::Error Touch(const context::Context& ctx, std::string_view path, storage::Time t) const;
  // The modification time of path.
  errors::Result<storage::Time> ModTime(const context::Context& ctx, std::string_view path) const;
  // The whole content of a file.
  errors::Result<std::string> ReadFile(const context::Context& ctx, std::string_view path) const;

  // Whether writes are made durable (the "sync-commits" setting).
  bool Durable() const { return durable_; }
  // When durable: syncs the directory, so that the names in it last.
  errors::Error SyncDir(const context::Context& ctx, std::string_view path) const;
  // When durable: syncs every file directly in the directory, then the directory itself.
  errors::Error SyncTree(const context::Context& ctx, std::string_view path) const;

 private:
  errors::Result<std::vector<std::string>> readDir(
      const std::string& full, bool dirs_only,
      const std::function<bool(std::string_view)>& keep) const;

  storage::NowFunc now_;
  bool durable_;
  std::shared_ptr<FileSystem> fs_;
  std::shared_ptr<SharedFiles> readers_ = std::make_shared<SharedFiles>();
};

// The process's provider on the "base-path" setting, created on the first call.
std::shared_ptr<DiskProvider> GetDiskProvider();

// The time point that carries size bytes: size nanoseconds after the Unix epoch.
storage::Time SizeToTime(int64_t size);
// The size carried by a time point.
int64_t TimeToSize(storage::Time t);

}  // namespace disk
