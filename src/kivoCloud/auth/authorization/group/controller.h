// Controller: the permission groups with an in-memory cache in front of the store. The cache is
// filled at start, refreshed when a group directory appears or goes, and dropped by every save
// or deletion made through the controller (reads then go to the store until the next refresh).
// A name that cannot name a group's directory (versioned::CheckName) is an Error, answered before
// the store is asked. Thread-safe; callers get copies.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "kivoCloud/auth/authorization/group/backend.h"

namespace kivoCloud::auth::authorization::group {

class Controller {
 public:
  // Fills the cache and starts watching the store.
  static std::shared_ptr<Controller> NewController(std::shared_ptr<Backend> backend);
  ~Controller();

  // Every group, in no defined order.
  errors::Result<std::vector<Group>> List();
  // The group named name without regard to case; nullopt when there is none.
  errors::Result<std::optional<Group>> Get(const std::string& name);
  // Saves group under its name trimmed and lower-cased (group is changed to that name); an
  // empty name is an Error.
  errors::Error Set(Group& group);
  // Deletes the group named exactly name; an empty name is an Error.
  errors::Error Delete(const std::string& name);

 private:
  explicit Controller(std::shared_ptr<Backend> backend) : backend(std::move(backend)) {}
  errors::Error setCache();
  void invalidateCache();

  std::shared_ptr<Backend> backend;
  std::shared_mutex lock;
  std::optional<std::map<std::string, Group>> cache;  // nullopt while invalid
  std::unique_ptr<fsnotify::Watcher> watcher;         // destroyed first: it calls setCache
};

}  // namespace kivoCloud::auth::authorization::group
