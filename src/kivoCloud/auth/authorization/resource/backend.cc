/*
 * Keeps each group's resource grants as a versioned JSON record named after the group, using the
 * group store's pruning and watching. Names are checked with versioned::CheckName first; a record
 * with no version, or one that cannot be read or decoded, reads as nullopt.
 */
#include "kivoCloud/auth/authorization/resource/backend.h"

#include <filesystem>

#include "kivoCloud/auth/authorization/group/file_store.h"
#include "klog/klog.h"
#include "platform/fmt/fmt.h"

namespace kivoCloud::auth::authorization::resource {

errors::Error FileBackend::Delete(const std::string& group) {
  if (errors::Error err = versioned::CheckName(group)) return err;
  return store.Remove(group);
}

errors::Result<std::optional<Resources>> FileBackend::Get(const std::string& group) {
  if (errors::Error err = versioned::CheckName(group)) return std::unexpected(err);
  auto newest = store.Newest(group);
  // Unlike the group store, every lookup error, a non-directory included, is returned to the
  // caller.
  if (!newest) return std::unexpected(newest.error());
  if (!*newest) return std::nullopt;
  auto text = versioned::ReadFile(**newest);
  if (!text) {
    klog::Error(text.error().Message());
    return std::nullopt;
  }
  auto resources = DecodeResources(*text);
  if (!resources) return std::nullopt;
  return *resources;
}

errors::Result<std::optional<std::map<std::string, std::optional<Resources>>>>
FileBackend::GetAll() {
  std::error_code ec;
  // With an error code, exists returns false on failure, so a base path that cannot be checked
  // reads as missing: nullopt, not an error.
  if (!std::filesystem::exists(store.BasePath(), ec)) return std::nullopt;
  auto names = store.List();
  if (!names) return std::unexpected(names.error());
  std::map<std::string, std::optional<Resources>> all;
  for (const std::string& name : *names) {
    auto resources = Get(name);
    if (!resources) return std::unexpected(resources.error());
    // Records that read as nullopt stay in the map as nullopt entries, whereas the group List
    // drops them.
    all[name] = std::move(*resources);
  }
  return all;
}

errors::Error FileBackend::Set(const std::string& group, const Resources& resources) {
  if (errors::Error err = versioned::CheckName(group)) return err;
  errors::Error err = store.Save(group, json::Marshal(resources));
  if (const auto* dir = errors::As<versioned::DirError>(err)) {
    err = fmt::Errorf("failed creating directory %s: %w", store.RecordPath(group), dir->Cause);
  }
  // Pruning runs even after a failed save and only logs, so the returned error is the save's own.
  group::PruneRecord(store, group);
  return err;
}

std::unique_ptr<fsnotify::Watcher> FileBackend::Watch(
    std::function<void(const cent_common::DBEvent&)> on_event) {
  return group::WatchStore(store, std::move(on_event));
}

}  // namespace kivoCloud::auth::authorization::resource
