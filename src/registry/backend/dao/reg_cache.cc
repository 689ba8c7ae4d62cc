/*
 * Keeps shared objects by key, each with its creation time and lifetime, under one mutex. A
 * generation count, raised by Invalidate, lets insert drop objects computed before the last
 * emptying.
 */
#include "registry/backend/dao/reg_cache.h"

#include "klog/klog.h"

namespace dao {

RegCache::RegCache(storage::NowFunc now) : now_(std::move(now)) {}

void RegCache::insert(const std::string& key, std::any obj, std::chrono::nanoseconds ttl,
                      std::optional<uint64_t> seen) {
  std::lock_guard lock(mtx);
  // A writer that read generation 4 finds 5 here after an Invalidate, and stores nothing.
  if (seen && *seen != generation) return;
  cache.insert_or_assign(key, cacheObject{std::move(obj), now_(), ttl});
}

uint64_t RegCache::Generation() {
  std::lock_guard lock(mtx);
  return generation;
}

std::optional<std::any> RegCache::get(const std::string& key) {
  std::lock_guard lock(mtx);
  auto it = cache.find(key);
  if (it == cache.end()) {
    if (auto v = klog::V(5)) v.Info("cache miss: " + key);
    return std::nullopt;
  }
  const cacheObject& entry = it->second;
  // An entry is still served at exactly its creation time plus its ttl and expires one tick later:
  // with a ttl of 5s, an entry created at 10s lasts through 15s.
  if (entry.ttl > std::chrono::nanoseconds::zero() &&
      entry.creationTime + std::chrono::duration_cast<storage::Time::duration>(entry.ttl) <
          now_()) {
    if (auto v = klog::V(5)) v.Info("cache time expired: " + key);
    cache.erase(it);
    return std::nullopt;
  }
  return entry.obj;
}

void RegCache::Invalidate() {
  std::lock_guard lock(mtx);
  cache.clear();
  ++generation;
}

}  // namespace dao
