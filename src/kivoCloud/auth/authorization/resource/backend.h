// The store of resource grants. FileBackend keeps each group's grants as a directory of
// versions (the newest is current, 20 are kept) under the "resources" directory of the storage
// base path.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "kivoCloud/auth/authorization/resource/resource.h"
#include "kivoCloud/cent_common/cent_common.h"
#include "platform/fsnotify/fsnotify.h"
#include "platform/versioned/store.h"

namespace kivoCloud::auth::authorization::resource {

class Backend {
 public:
  virtual ~Backend() = default;
  virtual errors::Error Delete(const std::string& group) = 0;
  // nullopt when the group has no grants.
  virtual errors::Result<std::optional<Resources>> Get(const std::string& group) = 0;
  // Every group with a record, mapped to its grants (nullopt for a record without any); nullopt
  // when the store holds nothing at all.
  virtual errors::Result<std::optional<std::map<std::string, std::optional<Resources>>>>
  GetAll() = 0;
  virtual errors::Error Set(const std::string& group, const Resources& resources) = 0;
  // Calls on_event for every change of the store until the returned handle is destroyed; null
  // when changes cannot be watched.
  virtual std::unique_ptr<fsnotify::Watcher> Watch(
      std::function<void(const cent_common::DBEvent&)> on_event) = 0;
};

inline constexpr size_t kMaxResourceVersions = 20;

class FileBackend : public Backend {
 public:
  explicit FileBackend(std::string basePath) : store(std::move(basePath), kMaxResourceVersions) {}

  errors::Error Delete(const std::string& group) override;
  errors::Result<std::optional<Resources>> Get(const std::string& group) override;
  errors::Result<std::optional<std::map<std::string, std::optional<Resources>>>> GetAll() override;
  errors::Error Set(const std::string& group, const Resources& resources) override;
  std::unique_ptr<fsnotify::Watcher> Watch(
      std::function<void(const cent_common::DBEvent&)> on_event) override;

 private:
  versioned::Store store;
};

}  // namespace kivoCloud::auth::authorization::resource
