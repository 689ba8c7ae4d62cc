// The disk store's template, version and upload: directories under vm_dir/ID, with facts kept in
// small files and in the modification times of empty marker files.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/path/path.h"
#include "registry/backend/disk/disk_provider.h"
#include "registry/common/version_config_file.h"
#include "registry/storage/storage.h"

namespace disk {

// Orders version directory names: a name that parses as a base-10 integer comes before one that
// does not, and smaller values first. Names that do not parse keep no particular order.
struct ByIntValue {
  // Returns whether a sorts before b under the rule above; both names are parsed on every call.
  bool operator()(const std::string& a, const std::string& b) const;
};

// Versions and uploads hold a shared_ptr to their VM through shared_from_this, so a VM must
// already be owned by a shared_ptr before Versions, GetVersionByNumber or NewVersion is called,
// and it lives as long as any of them.
class VM : public storage::VM, public std::enable_shared_from_this<VM> {
 public:
  // vm_dir is the template set's directory; the template lives in vm_dir/id.
  VM(std::string vm_dir, std::string id, std::shared_ptr<DiskProvider> provider)
      : vmDir(std::move(vm_dir)), id(std::move(id)), provider(std::move(provider)) {}

  errors::Error DeleteVersion(const context::Context& ctx, int64_t number) override;
  errors::Result<std::string> GetArch(const context::Context& ctx) override;
  errors::Result<int64_t> GetSize(const context::Context& ctx) override;
  errors::Result<std::shared_ptr<storage::Version>> GetVersionByNumber(const context::Context& ctx,
                                                                       int64_t number) override;
  // Returns a copy of the template's ID, which is also the last part of Dir().
  std::string ID() const override { return id; }
  errors::Error InvalidateSize(const context::Context& ctx) override;
  errors::Result<std::string> Name(const context::Context& ctx) override;
  errors::Result<std::shared_ptr<storage::VersionUpload>> NewVersion(
      const context::Context& ctx) override;
  errors::Error SetArch(const context::Context& ctx, const std::string& arch) override;
  errors::Error SetSize(const context::Context& ctx, int64_t size) override;
  errors::Result<std::vector<std::shared_ptr<storage::Version>>> Versions(
      const context::Context& ctx) override;
  errors::Error RetireVersion(const context::Context& ctx, int64_t number) override;

  // The template's directory, relative to the base path.
  std::string Dir() const { return path::Join({vmDir, id}); }
  // The template set's directory, relative to the base path.
  const std::string& SetDir() const { return vmDir; }
  // The provider through which every file operation of the template, its versions and its uploads
  // goes.
  const std::shared_ptr<DiskProvider>& Provider() const { return provider; }

 private:
  const std::string vmDir;
  const std::string id;
  const std::shared_ptr<DiskProvider> provider;
};

// number is the position Versions gave in the sorted list, or the requested number for
// GetVersionByNumber; versionNumberString is the directory actually read.
class Version : public storage::Version {
 public:
  // version_number_string is the directory name ("3" or "3.upload").
  Version(std::shared_ptr<VM> vm, std::string version_number_string, int64_t number)
      : vm(std::move(vm)), versionNumberString(std::move(version_number_string)), number(number) {}

  std::string GetConfigFile(const context::Context& ctx) override;
  storage::Time GetCreationDate(const context::Context& ctx) override;
  errors::Result<std::string> GetDescription(const context::Context& ctx) override;
  errors::Result<std::string> GetDownloadPath(const context::Context& ctx,
                                              const std::string& name) override;
  errors::Result<std::vector<std::string>> GetImages(const context::Context& ctx) override;
  errors::Result<int64_t> GetLastPull(const context::Context& ctx) override;
  errors::Result<int64_t> GetLastPush(const context::Context& ctx) override;
  // Fixed file name; no lookup on disk.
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
  errors::Result<common::VersionConfigFile> ReadConfig(const context::Context& ctx);

 private:
  // Joins the template directory, versionNumberString and name.
  std::string path(std::string_view name) const;
  // Seconds from a marker file's mod time, 0 when it is missing.
  errors::Result<int64_t> markerSeconds(const context::Context& ctx, std::string_view name);
  errors::Error setMarkerTime(const context::Context& ctx, std::string_view name,
                              std::string_view what, storage::Time t);
  // The named file split into lines, cut short rather than failing on a read error or an over-long
  // line.
  errors::Result<std::vector<std::string>> readLines(const context::Context& ctx,
                                                     std::string_view name);

  // Keeps the VM, and so its provider, alive while this version exists.
  const std::shared_ptr<VM> vm;
  const std::string versionNumberString;
  const int64_t number;
};

// An upload in progress, written under its suffixed directory until Commit renames the directory
// or Rollback removes it.
class VersionUpload : public storage::VersionUpload {
 public:
  // version_dir_name is the upload directory name ("3.upload").
  VersionUpload(std::shared_ptr<VM> vm, std::string version_dir_name)
      : vm(std::move(vm)), versionDirName(std::move(version_dir_name)) {}

  errors::Error Commit(const context::Context& ctx) override;
  errors::Result<std::unique_ptr<storage::Writer>> OpenFileForWriting(
      const context::Context& ctx, const std::string& name) override;
  errors::Error Rollback(const context::Context& ctx) override;
  errors::Error SetLastPush(const context::Context& ctx, storage::Time t) override;
  errors::Error SetSize(const context::Context& ctx, int64_t size) override;
  errors::Error SetTag(const context::Context& ctx, const std::string& tag) override;
  errors::Error Touch(const context::Context& ctx) override;

 private:
  // Joins the template directory, versionDirName and name.
  std::string path(std::string_view name) const;

  const std::shared_ptr<VM> vm;
  // Still the suffixed name after Commit; the object does not track the rename.
  const std::string versionDirName;
};

}  // namespace disk
