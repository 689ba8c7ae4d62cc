/*
 * Resolves a download path to an open stream. Register files each store by name in a map guarded
 * by mapLock. OpenReader splits the path at its first slash, refuses inner paths that would leave
 * the store, finds the store under the same lock and opens the file after releasing it.
 */
#include "registry/registry_logic/file_reader.h"

#include <string_view>
#include <vector>

#include "platform/fmt/fmt.h"
#include "platform/path/path.h"
#include "registry/storage/errors.h"

namespace registry_logic {

void FileReaderManager::Register(std::shared_ptr<FileStore> store) {
  std::string name = store->BaseName();
  std::lock_guard lock(mapLock);
  backends.insert_or_assign(std::move(name), std::move(store));
}

errors::Result<std::unique_ptr<storage::Stream>> FileReaderManager::OpenReader(
    const context::Context& ctx, const std::string& path) {
  const size_t slash = path.find('/');
  if (slash == std::string::npos) {
    return std::unexpected(fmt::Errorf("not enough paths in %v", std::vector<std::string>{path}));
  }
  const std::string store_name = path.substr(0, slash);
  // The checks run on the cleaned inner path, so a path that only climbs out of the store once
  // cleaned is refused too.
  const std::string inner = path::Clean(std::string_view(path).substr(slash + 1));
  if (inner == "." || inner == ".." || inner.starts_with("../") || inner.starts_with("/") ||
      inner.find('\0') != std::string::npos) {
    return std::unexpected(errors::Make<storage::NotFoundError>(
        fmt::Sprintf("no file %q in store %s", inner, store_name)));
  }
  std::shared_ptr<FileStore> store;
  {
    std::lock_guard lock(mapLock);
    auto it = backends.find(store_name);
    if (it == backends.end()) {
      return std::unexpected(fmt::Errorf("no such backend/store %s", store_name));
    }
    // The shared_ptr copy keeps the store alive after the lock is released, so the open runs
    // without holding mapLock.
    store = it->second;
  }
  return store->OpenReader(ctx, inner);
}

}  // namespace registry_logic
