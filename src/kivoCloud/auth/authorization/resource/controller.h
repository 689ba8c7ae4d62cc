// Controller: the resource grants with a cache and a lookup index in front of the store. It
// loads lazily on the first question or read, and a save or deletion through it drops what it
// loaded. Thread-safe: questions share a read lock once loaded; loading, saving, deleting and
// change events take the write lock.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "kivoCloud/auth/authorization/resource/backend.h"

namespace kivoCloud::auth::authorization::resource {

using IdSet = std::set<Id>;

class Controller {
 public:
  // Starts watching the store; loads nothing yet.
  static std::shared_ptr<Controller> NewController(std::shared_ptr<Backend> backend);
  ~Controller();

  // The grants of group; nullopt when it has none.
  errors::Result<std::optional<Resources>> Get(const std::string& group);
  // Replaces the grants of group; an empty list is refused (wrapping ErrEmptySet).
  errors::Error Set(const std::string& group, Resources resources);
  errors::Error Delete(const std::string& group);
  // Removes from ids every id for which none of groups (matched exactly) has permission on the
  // resource of type and idType. With no grants stored at all every id goes.
  errors::Error FilterResourcesWithPermission(const std::vector<std::string>& groups, IdSet& ids,
                                              const Type& type, const IdType& idType,
                                              const Permission& permission);

 private:
  using Cache = std::map<std::string, Resources>;
  // group -> type -> id type -> id -> permissions
  using LookupMap =
      std::map<std::string, std::map<Type, std::map<IdType, std::map<Id, std::set<Permission>>>>>;

  explicit Controller(std::shared_ptr<Backend> backend) : backend(std::move(backend)) {}
  // REQUIRES: the write lock.
  errors::Error load();
  void drop();
  void setLookup(const std::string& group, const std::optional<Resources>& resources);
  // REQUIRES: a lock, the cache loaded.
  void filter(const std::vector<std::string>& groups, IdSet& ids, const Type& type,
              const IdType& idType, const Permission& permission) const;

  std::shared_ptr<Backend> backend;
  std::optional<Cache> cache;  // nullopt while not loaded
  LookupMap lookupMap;
  std::shared_mutex lock;
  std::unique_ptr<fsnotify::Watcher> watcher;  // destroyed first: it takes the lock
};

}  // namespace kivoCloud::auth::authorization::resource
