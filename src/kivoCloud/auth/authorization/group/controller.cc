/*
 * Serves permission groups from an in-memory map keyed by name and falls back to the Backend when
 * the map is invalid or lacks the key. NewController fills the map and installs a backend watcher
 * whose every event refills it; Set and Delete drop the map after writing. A shared mutex guards
 * the map: readers lock it shared and copy out, while setCache builds the new map unlocked and
 * takes the exclusive lock only to swap it in.
 */
#include "kivoCloud/auth/authorization/group/controller.h"

#include <mutex>

#include "klog/klog.h"
#include "platform/fmt/fmt.h"
#include "platform/strings/strings.h"

namespace kivoCloud::auth::authorization::group {
namespace {

// The request's error for a name that cannot name a group directory, before the store sees it.
errors::Error CheckGroupName(const std::string& name) {
  errors::Error err = versioned::CheckName(name);
  if (!err) return {};
  return errors::Make<Error>(err.Message());
}

}  // namespace

std::shared_ptr<Controller> Controller::NewController(std::shared_ptr<Backend> backend) {
  std::shared_ptr<Controller> c(new Controller(std::move(backend)));
  if (errors::Error err = c->setCache()) klog::Warningf("failed setting groups cache: %s", err);
  klog::Info("watching for backend changes");
  Controller* raw = c.get();
  // The callback holds a raw pointer, so the watcher must stop before the controller's other
  // members are destroyed; the destructor resets it first for that reason.
  c->watcher = c->backend->Watch([raw](const cent_common::DBEvent& event) {
    klog::Infof("Auth Groups change detected: event type %q, event key %q", event.Type, event.Key);
    if (errors::Error err = raw->setCache()) klog::Warningf("failed setting groups cache: %s", err);
  });
  return c;
}

Controller::~Controller() { watcher.reset(); }

errors::Error Controller::setCache() {
  klog::Info("Setting groups cache");
  auto groups = backend->List();
  if (!groups) return groups.error();
  std::map<std::string, Group> fresh;
  for (Group& g : *groups) fresh[g.Name] = std::move(g);
  std::unique_lock guard(lock);
  klog::V(2).Infof("len set: %d", fresh.size());
  // Only the swap is locked; the backend List above runs without the lock, so readers are never
  // blocked on the store.
  cache = std::move(fresh);
  return {};
}

void Controller::invalidateCache() {
  std::unique_lock guard(lock);
  cache.reset();
}

errors::Result<std::vector<Group>> Controller::List() {
  {
    std::shared_lock guard(lock);
    if (cache) {
      klog::V(2).Infof("len: %d", cache->size());
      klog::V(2).Info("Getting Auth Groups list from local cache");
      std::vector<Group> groups;
      for (const auto& [name, g] : *cache) groups.push_back(g);
      return groups;
    }
  }
  return backend->List();
}

errors::Result<std::optional<Group>> Controller::Get(const std::string& name) {
  std::string key = strings::ToLower(name);
  {
    std::shared_lock guard(lock);
    if (cache) {
      if (auto it = cache->find(key); it != cache->end()) {
        klog::V(2).Info("Getting Auth Group: " + key + " from local cache");
        return it->second;
      }
    }
  }
  // A miss, whether the cache is invalid or only lacks the key, is checked and then asked of the
  // store by the lower-cased name.
  if (errors::Error err = CheckGroupName(key)) return std::unexpected(err);
  return backend->Get(key);
}

errors::Error Controller::Set(Group& group) {
  // For example "  Admins " is saved as "admins", which matches the lower-cased keys that Get
  // looks up.
  group.Name = strings::ToLower(strings::TrimSpace(group.Name));
  if (group.Name.empty()) return errors::Make<Error>("Can't create a group with empty name");
  if (errors::Error err = CheckGroupName(group.Name)) return err;
  errors::Error err = backend->Set(group);
  // The cache is dropped even when the save failed, so reads go to the store until the watcher's
  // next refresh.
  invalidateCache();
  return err;
}

errors::Error Controller::Delete(const std::string& name) {
  if (name.empty()) return errors::Make<Error>("Group name is empty");
  if (errors::Error err = CheckGroupName(name)) return err;
  errors::Error err = backend->Delete(name);
  invalidateCache();
  return err;
}

}  // namespace kivoCloud::auth::authorization::group
