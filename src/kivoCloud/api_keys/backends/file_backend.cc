/*
 * Keeps each API key as JSON in a versioned::Store under basePath, with one record per key id.
 * GetAPIKey reads and parses the record's newest version. SetAPIKey saves a new version and then
 * prunes older ones, and UpdateAPIKey is SetAPIKey behind a GetAPIKey existence check.
 * StreamAPIKeys lists record names and reads each one through GetAPIKey. Every method that takes
 * an id or a key runs CheckId first, either directly or through GetAPIKey.
 */
#include <filesystem>

#include "kivoCloud/api_keys/backends/backends.h"
#include "klog/klog.h"
#include "platform/fmt/fmt.h"

namespace kivoCloud::api_keys::backends {

namespace fs = std::filesystem;

namespace {

constexpr size_t kKeepVersions = 2;

// An id that cannot name a key's directory (versioned::ValidName) is refused before any file is
// touched.
errors::Error CheckId(const std::string& id) {
  if (versioned::ValidName(id)) return {};
  // An invalid id gets one of two messages: "a/b" or "x..y" get the slash message, and any other
  // invalid id is quoted in the second.
  if (id.find('/') != std::string::npos || id.find("..") != std::string::npos) {
    return errors::New("id contains slash or '..'");
  }
  return fmt::Errorf("invalid id %q", id);
}

}  // namespace

FileBackend::FileBackend(const std::string& basePath)
    : basePath(basePath), store(basePath, kKeepVersions) {}

// create_directories reports no error when basePath already exists, so reopening an existing store
// succeeds. The constructor is private, which is why the shared_ptr is built from new rather than
// make_shared.
errors::Result<std::shared_ptr<FileBackend>> FileBackend::New(const std::string& basePath) {
  std::error_code ec;
  fs::create_directories(basePath, ec);
  if (ec) {
    return std::unexpected(errors::New(fmt::Sprintf(
        "NewFileBackend: could not create base path %s. error: %s", basePath, ec.message())));
  }
  return std::shared_ptr<FileBackend>(new FileBackend(basePath));
}

errors::Result<std::optional<types::APIKey>> FileBackend::GetAPIKey(const std::string& id) {
  if (auto v = klog::V(4)) v.Infof("File Backend: Getting api key %s", id);
  if (auto err = CheckId(id)) return std::unexpected(err);
  std::error_code ec;
  auto status = fs::status(store.RecordPath(id), ec);
  // A missing record is a normal miss (an empty optional), not an error, and so is a path that
  // exists but is not a directory. When fs::status fails for any other reason, the directory check
  // is passed over and store.Newest reports the problem.
  if (status.type() == fs::file_type::not_found) {
    klog::Warningf("GetAPIKey: api key %s does not exist", id);
    return std::nullopt;
  }
  if (!ec && !fs::is_directory(status)) {
    klog::Warningf("GetAPIKey: path %s is not a directory", store.RecordPath(id));
    return std::nullopt;
  }
  auto newest = store.Newest(id);
  if (!newest) return std::unexpected(newest.error());
  // No version on disk means the record is empty or was removed between the status check and here;
  // both cases read as no key.
  if (!*newest) {
    if (!fs::exists(store.RecordPath(id), ec)) {
      klog::Infof("GetAPIKey: looks like the dir for api key %s has been removed mid-getting", id);
    }
    return std::nullopt;
  }
  auto text = versioned::ReadFile(**newest);
  if (!text) return std::unexpected(text.error());
  auto key = types::APIKey::Parse(*text);
  if (!key) return std::unexpected(key.error());
  return *key;
}

errors::Error FileBackend::SetAPIKey(const types::APIKey& key) {
  if (auto v = klog::V(4)) v.Infof("File Backend: Setting api key %s", key.Id);
  if (auto err = CheckId(key.Id)) return err;
  if (auto err = store.Save(key.Id, json::Marshal(key))) {
    if (errors::As<versioned::DirError>(err)) {
      return fmt::Errorf("failed creating directory for api key %s: %w", key.Id, err);
    }
    return err;
  }
  // The new version is already saved, so a failed prune is only logged and the save still counts
  // as a success.
  if (auto err = store.Prune(key.Id)) {
    if (errors::As<versioned::RemoveError>(err)) {
      klog::Errorf("failed removing old api key for %s", key.Id);
    } else {
      klog::Errorf("failed removing old api keys for %s: %s", key.Id, err);
    }
  }
  return {};
}

errors::Error FileBackend::UpdateAPIKey(const types::APIKey& key) {
  if (auto v = klog::V(4)) v.Infof("File Backend: Updating api key %s", key.Id);
  auto existing = GetAPIKey(key.Id);
  if (!existing) return existing.error();
  if (!*existing)
    return errors::New(fmt::Sprintf("UpdateAPIKey: API Key %s does not exist", key.Id));
  return SetAPIKey(key);
}

errors::Error FileBackend::DeleteAPIKey(const std::string& id) {
  if (auto v = klog::V(4)) v.Infof("File Backend: Deleting api key %s", id);
  if (auto err = CheckId(id)) return err;
  return store.Remove(id);
}

errors::Result<std::vector<types::APIKey>> FileBackend::StreamAPIKeys() {
  if (auto v = klog::V(4)) v.Info("File Backend: Streaming all api keys");
  std::error_code ec;
  // The inner error reads as "open <path>: <reason>". The reason is "not a directory" when the
  // status check itself succeeded but found something other than a directory.
  if (!fs::is_directory(basePath, ec)) {
    return std::unexpected(fmt::Errorf(
        "StreamAPIKeys: Failed reading %s. error: %w", basePath,
        errors::New(fmt::Sprintf("open %s: %s", basePath, ec ? ec.message() : "not a directory"))));
  }
  auto names = store.List();
  if (!names) {
    return std::unexpected(
        fmt::Errorf("StreamAPIKeys: Failed reading %s. error: %w", basePath, names.error()));
  }
  std::vector<types::APIKey> keys;
  for (const std::string& name : *names) {
    auto key = GetAPIKey(name);
    // A key that fails to read or parse is logged and skipped. A record that vanished after
    // listing comes back empty and is skipped silently, so one bad record never fails the whole
    // listing.
    if (!key) {
      klog::Errorf("StreamAPIKeys: Failed reading api key %s. error: %s", name, key.error());
    } else if (*key) {
      keys.push_back(**key);
    }
  }
  return keys;
}

}  // namespace kivoCloud::api_keys::backends
