/*
 * Keeps each permission group as a versioned record named after the group, written as JSON on save
 * and read back from the newest version. Every entry point checks the name with
 * versioned::CheckName before the store sees it. On read, a record that has no version, cannot be
 * read or cannot be decoded counts as no group, so List leaves it out.
 */
#include "kivoCloud/auth/authorization/group/backend.h"

#include "kivoCloud/auth/authorization/group/file_store.h"
#include "klog/klog.h"
#include "platform/fmt/fmt.h"

namespace kivoCloud::auth::authorization::group {

errors::Error FileBackend::Delete(const std::string& name) {
  if (errors::Error err = versioned::CheckName(name)) return err;
  return store.Remove(name);
}

errors::Result<std::optional<Group>> FileBackend::Get(const std::string& name) {
  if (errors::Error err = versioned::CheckName(name)) return std::unexpected(err);
  auto newest = store.Newest(name);
  if (!newest) {
    // A name that exists but is not a directory is logged and reported as no group, not as an
    // error.
    if (errors::Is(newest.error(), versioned::ErrNotDirectory)) {
      klog::Warningf("path %s is not a directory", name);
      return std::nullopt;
    }
    return std::unexpected(newest.error());
  }
  if (!*newest) return std::nullopt;
  auto text = versioned::ReadFile(**newest);
  if (!text) {
    klog::Error(text.error().Message());
    return std::nullopt;
  }
  auto group = DecodeGroup(*text);
  if (!group) return std::nullopt;
  return *group;
}

errors::Result<std::vector<Group>> FileBackend::List() {
  auto names = store.List();
  if (!names) return std::unexpected(names.error());
  std::vector<Group> groups;
  for (const std::string& name : *names) {
    auto group = Get(name);
    // Any store error aborts the whole listing; a group that reads as nullopt is skipped.
    if (!group) return std::unexpected(group.error());
    if (*group) groups.push_back(std::move(**group));
  }
  return groups;
}

errors::Error FileBackend::Set(const Group& group) {
  if (errors::Error err = versioned::CheckName(group.Name)) return err;
  errors::Error err = store.Save(group.Name, json::Marshal(group));
  if (const auto* dir = errors::As<versioned::DirError>(err)) {
    err = fmt::Errorf("failed creating group directory %s: %w", store.RecordPath(group.Name),
                      dir->Cause);
  }
  // Pruning runs whether or not the save succeeded, and its failures are only logged, so the
  // returned error is the save's own.
  PruneRecord(store, group.Name);
  return err;
}

std::unique_ptr<fsnotify::Watcher> FileBackend::Watch(
    std::function<void(const cent_common::DBEvent&)> on_event) {
  return WatchStore(store, std::move(on_event));
}

}  // namespace kivoCloud::auth::authorization::group
