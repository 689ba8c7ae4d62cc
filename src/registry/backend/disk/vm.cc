/*
 * Stores templates, their versions and uploads as directories reached through a DiskProvider. A
 * version directory is named by its number, and an upload's directory carries kUploadSuffix until
 * Commit renames it. Facts are kept in small files (tag, arch, a YAML config, line lists) and in
 * the modification times of marker files (last_pull, last_push, .progress, and the size file,
 * whose time encodes a size). NewVersion creates an upload directory numbered after the existing
 * count; VersionUpload writes into it, touches .progress as a heartbeat and then commits or rolls
 * back. Deleting or retiring a version removes the template's cached size file.
 */
#include "registry/backend/disk/vm.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>

#include "klog/klog.h"
#include "platform/fmt/fmt.h"
#include "platform/path/path.h"
#include "platform/strconv/strconv.h"
#include "platform/strings/strings.h"
#include "platform/timefmt/timefmt.h"
#include "registry/storage/errors.h"

namespace disk {
namespace {

using storage::kUploadSuffix;
// A line (after a trailing CR is removed) or an unfinished remainder longer than 65535 bytes ends
// readLines.
constexpr int64_t kMaxLineLength = 64 * 1024 - 1;

// Truncates any existing content. Close runs even after a failed write, and the write's error wins
// over the close's.
errors::Error WriteWholeFile(const context::Context& ctx, const DiskProvider& provider,
                             const std::string& path, const std::string& content) {
  auto file = provider.OpenFile(ctx, path, O_WRONLY | O_CREAT | O_TRUNC);
  if (!file) return file.error();
  errors::Error err = (*file)->Write(content.data(), content.size());
  errors::Error close_err = (*file)->Close();
  return err ? err : close_err;
}

}  // namespace

// True only when a parses and either b does not or a's value is smaller, e.g. "2" before "10". A
// name that fails to parse is never ordered before another.
bool ByIntValue::operator()(const std::string& a, const std::string& b) const {
  strconv::Parsed<int64_t> x = strconv::Atoi(a);
  if (x.err) return false;
  strconv::Parsed<int64_t> y = strconv::Atoi(b);
  return y.err || x.value < y.value;
}

// VM

errors::Result<std::vector<std::shared_ptr<storage::Version>>> VM::Versions(
    const context::Context& ctx) {
  std::string dir = Dir();
  // Builds one Version per directory listed.
  if (auto v = klog::V(10)) v.Info("Listing dir " + dir);
  auto names = provider->ListDir(ctx, dir, true);
  if (!names) return std::unexpected(names.error());
  // Sorted so that a version's number is its position in this order, not the value parsed from its
  // name: directories "0", "1" and "3" get numbers 0, 1 and 2.
  std::sort(names->begin(), names->end(), ByIntValue());
  std::string joined = strings::Join(*names, ", ");
  if (auto v = klog::V(1)) {
    v.Infof("%d Version dirs for VM %s %s", names->size(), id, joined);
  }
  if (auto v = klog::V(10)) v.Info("VM dir " + dir + " dirs are " + joined);
  std::vector<std::shared_ptr<storage::Version>> versions;
  versions.reserve(names->size());
  for (size_t i = 0; i < names->size(); ++i) {
    versions.push_back(
        std::make_shared<Version>(shared_from_this(), (*names)[i], static_cast<int64_t>(i)));
  }
  return versions;
}

errors::Result<std::shared_ptr<storage::Version>> VM::GetVersionByNumber(const context::Context&,
                                                                         int64_t number) {
  // Checks nothing on disk; the directory name is simply the number in decimal.
  return std::make_shared<Version>(shared_from_this(), std::to_string(number), number);
}

errors::Result<std::shared_ptr<storage::VersionUpload>> VM::NewVersion(
    const context::Context& ctx) {
  auto versions = Versions(ctx);
  if (!versions) return std::unexpected(versions.error());
  // With three version directories listed, the upload is named "3" followed by kUploadSuffix.
  std::string name = std::to_string(versions->size()) + std::string(kUploadSuffix);
  if (errors::Error err = provider->CreateDir(ctx, path::Join({Dir(), name}))) {
    return std::unexpected(err);
  }
  return std::make_shared<VersionUpload>(shared_from_this(), name);
}

errors::Error VM::DeleteVersion(const context::Context& ctx, int64_t number) {
  std::string upload = std::to_string(number) + std::string(kUploadSuffix);
  // A failure to remove the upload directory is only logged; the committed directory's removal
  // decides the result.
  if (provider->RemoveDir(ctx, Dir(), upload)) {
    klog::Errorf("failed deleting vm %q version %d temporary dir %q", id, number, upload);
  }
  if (errors::Error err = provider->RemoveDir(ctx, Dir(), std::to_string(number))) return err;
  return InvalidateSize(ctx);
}

errors::Error VM::RetireVersion(const context::Context& ctx, int64_t number) {
  // The recorded size is forgotten before and after: a reader that records it in between
  // recorded it from the versions that were still in sight.
  if (errors::Error err = InvalidateSize(ctx)) return err;
  for (const std::string& name :
       {std::to_string(number) + std::string(kUploadSuffix), std::to_string(number)}) {
    // Hide renames the entry with kRetiredPrefix and returns the new name. An entry that does not
    // exist is skipped, so a version with only one of its two directories can still be retired.
    auto hidden = provider->Hide(ctx, Dir(), name, kRetiredPrefix);
    if (!hidden && !IsNotExist(hidden.error())) return hidden.error();
    if (hidden) klog::Infof("retired vm %q version directory %q as %q", id, name, *hidden);
  }
  return InvalidateSize(ctx);
}

errors::Result<std::string> VM::Name(const context::Context& ctx) {
  auto versions = Versions(ctx);
  if (!versions) return std::unexpected(versions.error());
  // Walks from the highest-sorted version down, skipping uploads, and returns the name from the
  // first committed version's config. A config that fails to read ends the search with that error;
  // no versions left gives "".
  for (auto it = versions->rbegin(); it != versions->rend(); ++it) {
    if (auto uploading = (*it)->IsUploading(ctx); uploading && *uploading) {
      klog::Info("VM " + id + " is uploading");
      continue;
    }
    // The cast holds because Versions only creates disk::Version objects.
    auto config = static_cast<Version&>(**it).ReadConfig(ctx);
    if (!config) return std::unexpected(config.error());
    return config->Name;
  }
  return "";
}

errors::Result<std::string> VM::GetArch(const context::Context& ctx) {
  auto arch = provider->ReadFile(ctx, path::Join({Dir(), provider->ArchFileName}));
  // A missing arch file means no arch is set and gives ""; other read errors are passed on.
  if (!arch && IsNotExist(arch.error())) return "";
  return arch;
}

errors::Error VM::SetArch(const context::Context& ctx, const std::string& arch) {
  return WriteWholeFile(ctx, *provider, path::Join({Dir(), provider->ArchFileName}), arch);
}

errors::Result<int64_t> VM::GetSize(const context::Context& ctx) {
  auto t = provider->ModTime(ctx, path::Join({Dir(), provider->SizeFileName}));
  if (!t) {
    // A missing size file becomes storage::NotFoundError, telling the caller that no size is
    // recorded.
    if (IsNotExist(t.error())) {
      return std::unexpected(errors::Make<storage::NotFoundError>(t.error().Message()));
    }
    return std::unexpected(t.error());
  }
  return TimeToSize(*t);
}

errors::Error VM::SetSize(const context::Context& ctx, int64_t size) {
  return provider->Touch(ctx, path::Join({Dir(), provider->SizeFileName}), SizeToTime(size));
}

errors::Error VM::InvalidateSize(const context::Context& ctx) {
  errors::Error err = provider->DeleteFile(ctx, Dir(), provider->SizeFileName);
  // A size file already gone counts as success, and the deletion is logged in that case too.
  if (err && !IsNotExist(err)) return err;
  klog::Infof("deleted size cache file for vmId %q", id);
  return {};
}

// Version

std::string Version::path(std::string_view name) const {
  // Called with an empty name to address the version's directory itself.
  return path::Join({vm->Dir(), versionNumberString, name});
}

errors::Result<std::string> Version::Tag(const context::Context& ctx) {
  return vm->Provider()->ReadFile(ctx, path("tag"));
}

errors::Result<int64_t> Version::markerSeconds(const context::Context& ctx, std::string_view name) {
  auto t = vm->Provider()->ModTime(ctx, path(name));
  if (!t) {
    // A missing marker reads as 0, meaning the event never happened; otherwise the mod time is
    // turned into Unix seconds.
    if (IsNotExist(t.error())) return 0;
    return std::unexpected(t.error());
  }
  return storage::UnixSeconds(*t);
}

errors::Error Version::setMarkerTime(const context::Context& ctx, std::string_view name,
                                     std::string_view what, storage::Time t) {
  klog::Infof("setting %s time for %s version %d to %s", what, vm->ID(), number,
              timefmt::String(t));
  return vm->Provider()->Touch(ctx, path(name), t);
}

errors::Result<int64_t> Version::GetLastPull(const context::Context& ctx) {
  return markerSeconds(ctx, "last_pull");
}

errors::Result<int64_t> Version::GetLastPush(const context::Context& ctx) {
  return markerSeconds(ctx, "last_push");
}

errors::Error Version::SetLastPull(const context::Context& ctx, storage::Time t) {
  return setMarkerTime(ctx, "last_pull", "last pull", t);
}

errors::Error Version::SetLastPush(const context::Context& ctx, storage::Time t) {
  return setMarkerTime(ctx, "last_push", "last push", t);
}

std::string Version::GetConfigFile(const context::Context& ctx) {
  const std::string& id = vm->ID();
  // Takes the first listed name ending in ".yaml" and falls back to id + ".yaml". A listing
  // failure is logged and gives "".
  auto names = vm->Provider()->ListDir(ctx, path(""), false);
  if (!names) {
    klog::Errorf("failed to list version %s of vm %s: %s", versionNumberString, id, names.error());
    return "";
  }
  for (const std::string& name : *names) {
    if (auto v = klog::V(10)) v.Info("Version file for VM " + id + " " + name);
    if (name.ends_with(".yaml")) {
      if (auto v = klog::V(10)) {
        v.Info("config file " + name + " chosen as config file for vm " + id + " from version " +
               versionNumberString);
      }
      return name;
    }
  }
  return id + ".yaml";
}

errors::Result<common::VersionConfigFile> Version::ReadConfig(const context::Context& ctx) {
  auto text = vm->Provider()->ReadFile(ctx, path(GetConfigFile(ctx)));
  if (!text) return std::unexpected(text.error());
  return common::ParseVersionConfigFile(*text);
}

errors::Result<std::string> Version::GetDescription(const context::Context& ctx) {
  auto config = ReadConfig(ctx);
  if (!config) return std::unexpected(config.error());
  return config->Description;
}

std::string Version::GetStateFile(const context::Context& ctx) {
  auto config = ReadConfig(ctx);
  // Errors are swallowed: an unreadable config gives an empty state file name here, and the zero
  // time in GetCreationDate.
  return config ? config->StateFile : "";
}

storage::Time Version::GetCreationDate(const context::Context& ctx) {
  auto config = ReadConfig(ctx);
  return config ? config->CreationDate : storage::kZeroTime;
}

// Splits on LF and drops one trailing CR per line, so "a\r\nb" gives ["a", "b"]; a last line
// without a newline is kept. Only a failure to open the file is an error; a failed read returns
// the lines read so far.
errors::Result<std::vector<std::string>> Version::readLines(const context::Context& ctx,
                                                            std::string_view name) {
  auto file = vm->Provider()->OpenReader(ctx, path(name));
  if (!file) return std::unexpected(file.error());
  std::vector<std::string> lines;
  std::string pending;
  char buf[16 * 1024];
  // A read error or an over-long line ends the list with what was read so far.
  for (;;) {
    auto n = (*file)->Read(buf, sizeof buf);
    // A read error and end of file both end the loop.
    if (!n || *n == 0) break;
    pending.append(buf, *n);
    size_t start = 0;
    for (size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1) {
      std::string_view line(pending.data() + start, end - start);
      if (line.ends_with('\r')) line.remove_suffix(1);
      if (static_cast<int64_t>(line.size()) > kMaxLineLength) return lines;
      lines.emplace_back(line);
    }
    // Keeps only the unfinished last line for the next read.
    pending.erase(0, start);
    if (static_cast<int64_t>(pending.size()) > kMaxLineLength) return lines;
  }
  if (!pending.empty()) {
    if (pending.ends_with('\r')) pending.pop_back();
    lines.push_back(std::move(pending));
  }
  return lines;
}

errors::Result<std::vector<std::string>> Version::GetImages(const context::Context& ctx) {
  return readLines(ctx, "images");
}

errors::Result<std::vector<std::string>> Version::GetStateFiles(const context::Context& ctx) {
  return readLines(ctx, "state_files");
}

errors::Result<int64_t> Version::GetSize(const context::Context& ctx) {
  auto t = vm->Provider()->ModTime(ctx, path(vm->Provider()->SizeFileName));
  if (!t) {
    if (IsNotExist(t.error())) {
      return std::unexpected(errors::Make<storage::NotFoundError>(t.error().Message()));
    }
    return std::unexpected(t.error());
  }
  return TimeToSize(*t);
}

errors::Error Version::SetSize(const context::Context& ctx, int64_t size) {
  return vm->Provider()->Touch(ctx, path(vm->Provider()->SizeFileName), SizeToTime(size));
}

errors::Result<std::string> Version::GetDownloadPath(const context::Context& ctx,
                                                     const std::string& name) {
  // The name is checked before being joined onto the version's path. The relative path is
  // returned, while a missing file's error names the full path.
  if (errors::Error err = storage::CheckName(name)) return std::unexpected(err);
  std::string file = path(name);
  auto [full, exists] = vm->Provider()->PathExists(ctx, file);
  if (!exists) {
    return std::unexpected(
        errors::Make<storage::NotFoundError>(NewPathError("stat", full, ENOENT).Message()));
  }
  return file;
}

errors::Result<bool> Version::IsUploading(const context::Context&) {
  // Uploading is judged by the directory name's suffix alone.
  return versionNumberString.ends_with(kUploadSuffix);
}

errors::Result<storage::Time> Version::LastUpdated(const context::Context& ctx) {
  // The later of the .progress heartbeat and the directory's own mod time; if one cannot be read,
  // the other is used, and if both fail, the two errors are joined.
  auto heartbeat = vm->Provider()->ModTime(ctx, path(".progress"));
  auto changed = vm->Provider()->ModTime(ctx, path(""));
  if (!heartbeat && !changed) {
    return std::unexpected(errors::Join({heartbeat.error(), changed.error()}));
  }
  if (!heartbeat) return *changed;
  if (!changed || *heartbeat > *changed) return *heartbeat;
  return *changed;
}

// VersionUpload

std::string VersionUpload::path(std::string_view name) const {
  return path::Join({vm->Dir(), versionDirName, name});
}

errors::Error VersionUpload::SetTag(const context::Context& ctx, const std::string& tag) {
  return WriteWholeFile(ctx, *vm->Provider(), path("tag"), tag);
}

errors::Error VersionUpload::SetLastPush(const context::Context& ctx, storage::Time t) {
  return vm->Provider()->Touch(ctx, path("last_push"), t);
}

errors::Error VersionUpload::SetSize(const context::Context& ctx, int64_t size) {
  return vm->Provider()->Touch(ctx, path(vm->Provider()->SizeFileName), SizeToTime(size));
}

errors::Result<std::unique_ptr<storage::Writer>> VersionUpload::OpenFileForWriting(
    const context::Context& ctx, const std::string& name) {
  if (errors::Error err = storage::CheckName(name)) return std::unexpected(err);
  // O_APPEND, so a file reopened during an upload is extended rather than overwritten.
  auto file = vm->Provider()->OpenFile(ctx, path(name), O_WRONLY | O_APPEND | O_CREAT);
  if (!file) return std::unexpected(file.error());
  return std::unique_ptr<storage::Writer>(std::move(*file));
}

errors::Error VersionUpload::Touch(const context::Context& ctx) {
  // Refreshes the heartbeat that LastUpdated reads.
  return vm->Provider()->Touch(ctx, path(".progress"), vm->Provider()->Now());
}

errors::Error VersionUpload::Commit(const context::Context& ctx) {
  const std::string& id = vm->ID();
  klog::Info("Commiting " + id + " version " + versionDirName);
  klog::Info("Commiting " + id + " version " + versionDirName + " Deleting progress file");
  // A failure to delete the heartbeat is only logged, and the commit goes on.
  if (errors::Error err = vm->Provider()->DeleteFile(ctx, path(""), ".progress")) {
    klog::Error("Commiting " + id + ": error deleting progress file: " + err.Message());
  }
  std::string committed = versionDirName;
  // Removes every occurrence of the suffix, e.g. "3.upload" becomes "3".
  for (size_t at; (at = committed.find(kUploadSuffix)) != std::string::npos;) {
    committed.erase(at, kUploadSuffix.size());
  }
  // Durable before it is visible: every file of the version and the version's directory are
  // synced before the rename that publishes it; the rename syncs the template's directory, and
  // the template set's directory follows for a template that is new.
  const std::shared_ptr<DiskProvider>& provider = vm->Provider();
  if (errors::Error err = provider->SyncTree(ctx, path(""))) return err;
  klog::Info("renaming " + id + " version " + versionDirName + " to " + committed);
  if (errors::Error err = provider->Rename(ctx, vm->Dir(), versionDirName, committed)) return err;
  return provider->SyncDir(ctx, vm->SetDir());
}

errors::Error VersionUpload::Rollback(const context::Context& ctx) {
  // Removes the upload directory by its suffixed name.
  return vm->Provider()->RemoveDir(ctx, vm->Dir(), versionDirName);
}

}  // namespace disk
