/*
 * Serves grant questions from a lazily loaded cache and a per-group lookup index built from
 * Backend::GetAll, both guarded by one shared_mutex. The first read or question after
 * construction, or after a drop, loads everything under the write lock; later ones share the read
 * lock. Set drops everything so the next read reloads, while Delete and store DELETE events remove
 * one group and store PUT events drop everything.
 */
#include "kivoCloud/auth/authorization/resource/controller.h"

#include <mutex>

#include "platform/fmt/fmt.h"

namespace kivoCloud::auth::authorization::resource {

std::shared_ptr<Controller> Controller::NewController(std::shared_ptr<Backend> backend) {
  std::shared_ptr<Controller> c(new Controller(std::move(backend)));
  Controller* raw = c.get();
  // The callback holds a raw pointer rather than a shared one; the destructor resets the watcher
  // before the lock, cache and index are destroyed.
  c->watcher = c->backend->Watch([raw](const cent_common::DBEvent& event) {
    std::unique_lock guard(raw->lock);
    if (event.Type == "PUT") {
      // A PUT drops the whole cache and index instead of patching one group; the next read reloads
      // every group from the store.
      raw->drop();
    } else if (event.Type == "DELETE") {
      // The event key is used as the group name; nothing is erased from a cache that is not
      // loaded.
      if (raw->cache) raw->cache->erase(event.Key);
      raw->lookupMap.erase(event.Key);
    }
  });
  return c;
}

Controller::~Controller() { watcher.reset(); }

void Controller::drop() {
  cache.reset();
  lookupMap.clear();
}

// On a store error the old cache and index are kept. A store holding nothing, and a store
// returning an empty map, both leave the cache nullopt, so every later call loads again.
errors::Error Controller::load() {
  auto all = backend->GetAll();
  if (!all) return all.error();
  drop();
  if (!*all) return {};
  for (auto& [group, resources] : **all) {
    if (!cache) cache.emplace();
    (*cache)[group] = resources.value_or(Resources{});
    setLookup(group, resources);
  }
  return {};
}

void Controller::setLookup(const std::string& group, const std::optional<Resources>& resources) {
  if (!resources) {
    lookupMap.erase(group);
    return;
  }
  auto& index = lookupMap[group];
  // Clearing first makes a repeated call replace the group's index instead of merging into the old
  // one.
  index.clear();
  // Several entries for one resource grant together what each grants.
  for (const Resource& r : *resources) {
    // Example: entries {t1, pull} and {t1, list} for the same type and id type give t1 the set
    // {list, pull}.
    index[r.Type][r.IdType][r.Id].insert(r.Permissions.begin(), r.Permissions.end());
  }
}

// An id survives when at least one of groups grants permission on it; a group with no entry, or no
// entry for type or idType, is skipped. Example: groups {a, b}, ids {t1, t2}, and only b grants
// pull on t1: asking for pull leaves {t1}.
void Controller::filter(const std::vector<std::string>& groups, IdSet& ids, const Type& type,
                        const IdType& idType, const Permission& permission) const {
  std::erase_if(ids, [&](const Id& id) {
    for (const std::string& group : groups) {
      auto g = lookupMap.find(group);
      if (g == lookupMap.end()) continue;
      auto t = g->second.find(type);
      if (t == g->second.end()) continue;
      auto it = t->second.find(idType);
      if (it == t->second.end()) continue;
      auto entry = it->second.find(id);
      if (entry != it->second.end() && entry->second.contains(permission)) return false;
    }
    return true;
  });
}

errors::Error Controller::FilterResourcesWithPermission(const std::vector<std::string>& groups,
                                                        IdSet& ids, const Type& type,
                                                        const IdType& idType,
                                                        const Permission& permission) {
  {
    std::shared_lock guard(lock);
    if (cache) {
      filter(groups, ids, type, idType, permission);
      return {};
    }
  }
  // The shared lock is released before the write lock is taken, so another thread may load in
  // between; the cache is checked again before loading.
  std::unique_lock guard(lock);
  if (!cache) {
    if (errors::Error err = load()) return err;
  }
  if (cache) {
    filter(groups, ids, type, idType, permission);
  } else {
    ids.clear();  // no grants at all
  }
  return {};
}

errors::Result<std::optional<Resources>> Controller::Get(const std::string& group) {
  {
    std::shared_lock guard(lock);
    if (cache) {
      auto it = cache->find(group);
      if (it == cache->end()) return std::nullopt;
      return it->second;
    }
  }
  std::unique_lock guard(lock);
  if (!cache) {
    // A load error becomes the result's error.
    if (errors::Error err = load()) return std::unexpected(err);
  }
  if (!cache) return std::nullopt;
  auto it = cache->find(group);
  if (it == cache->end()) return std::nullopt;
  return it->second;
}

errors::Error Controller::Set(const std::string& group, Resources resources) {
  // Refused before any store call, so an empty list never reaches the store.
  if (resources.empty()) return fmt::Errorf("failed to set resources: %w", ErrEmptySet);
  SetDefaultIdType(resources);
  errors::Error err = backend->Set(group, resources);
  std::unique_lock guard(lock);
  // The cache is dropped whatever the store returned, so the next read reflects what the store
  // actually holds.
  drop();
  return err;
}

errors::Error Controller::Delete(const std::string& group) {
  errors::Error err = backend->Delete(group);
  std::unique_lock guard(lock);
  // Only this group is removed, also when the store reported an error.
  if (cache) cache->erase(group);
  lookupMap.erase(group);
  return err;
}

}  // namespace kivoCloud::auth::authorization::resource
