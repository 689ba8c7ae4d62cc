/*
 * Caches sizes in two maps under one lock. Each size sits beside the last-change time read when it
 * was set, and every lookup reads that time again and compares.
 */
#include "registry/backend/dao/size_cacher.h"

namespace dao {

// No separator is put between the parts: "vm1" and 12 give "vm112".
std::string versionKey(const std::string& vm_id, int64_t number) {
  return vm_id + std::to_string(number);
}

int64_t sizeCacher::lookup(const std::map<std::string, vmSize>& sizes, const std::string& key,
                           const LastUpdatedFunc& last_updated) {
  auto it = sizes.find(key);
  // A missing key answers 0, the same as a cached size of 0, so callers cannot tell the two apart.
  if (it == sizes.end()) return 0;
  // Served only while the object's last change is exactly the recorded one.
  if (it->second.lastUpdated != last_updated()) return 0;
  return it->second.size;
}

int64_t sizeCacher::getCachedVersionSize(const std::string& version_key,
                                         const LastUpdatedFunc& last_updated) {
  // The last-change callback runs while the lock is held, so a slow read holds up every other
  // lookup and store.
  std::lock_guard guard(lock);
  return lookup(versions, version_key, last_updated);
}

int64_t sizeCacher::getCachedTemplateSize(const std::string& vm_id,
                                          const LastUpdatedFunc& last_updated) {
  std::lock_guard guard(lock);
  return lookup(templates, vm_id, last_updated);
}

void sizeCacher::setCachedVersionSize(const std::string& version_key, int64_t size,
                                      const LastUpdatedFunc& last_updated) {
  std::lock_guard guard(lock);
  // last_updated is called here, under the lock, and later lookups must match its answer exactly.
  versions.insert_or_assign(version_key, vmSize{size, last_updated()});
}

void sizeCacher::setCachedTemplateSize(const std::string& vm_id, int64_t size,
                                       const LastUpdatedFunc& last_updated) {
  std::lock_guard guard(lock);
  templates.insert_or_assign(vm_id, vmSize{size, last_updated()});
}

}  // namespace dao
