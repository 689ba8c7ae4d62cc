// The store of permission groups. FileBackend keeps each group as a directory of versions (the
// newest is current, 20 are kept) under the "groups" directory of the storage base path.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kivoCloud/auth/authorization/group/group.h"
#include "kivoCloud/cent_common/cent_common.h"
#include "platform/fsnotify/fsnotify.h"
#include "platform/versioned/store.h"

namespace kivoCloud::auth::authorization::group {

class Backend {
 public:
  virtual ~Backend() = default;
  virtual errors::Error Delete(const std::string& name) = 0;
  // nullopt when there is no such group.
  virtual errors::Result<std::optional<Group>> Get(const std::string& name) = 0;
  virtual errors::Result<std::vector<Group>> List() = 0;
  virtual errors::Error Set(const Group& group) = 0;
  // Calls on_event for every change of the store until the returned handle is destroyed; null
  // when changes cannot be watched.
  virtual std::unique_ptr<fsnotify::Watcher> Watch(
      std::function<void(const cent_common::DBEvent&)> on_event) = 0;
};

inline constexpr size_t kMaxGroupVersions = 20;

class FileBackend : public Backend {
 public:
  explicit FileBackend(std::string basePath) : store(std::move(basePath), kMaxGroupVersions) {}

  errors::Error Delete(const std::string& name) override;
  errors::Result<std::optional<Group>> Get(const std::string& name) override;
  errors::Result<std::vector<Group>> List() override;
  errors::Error Set(const Group& group) override;
  std::unique_ptr<fsnotify::Watcher> Watch(
      std::function<void(const cent_common::DBEvent&)> on_event) override;

 private:
  versioned::Store store;
};

}  // namespace kivoCloud::auth::authorization::group
