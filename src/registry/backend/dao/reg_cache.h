// RegCache: an object cache with a lifetime per entry. Cached objects are shared by
// reference between all readers, who treat them as read-only. Thread-safe.
#pragma once

#include <any>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "registry/storage/time.h"

namespace dao {

class RegCache {
 public:
  explicit RegCache(storage::NowFunc now = storage::SystemNow);

  // Stores obj under key with the current time as its creation time, replacing any entry. A
  // lifetime of zero or less never expires. With the Generation read before obj was computed,
  // obj is dropped when the cache was emptied since: it may show what the emptying was for.
  template <typename T>
  void InsertObject(const std::string& key, std::shared_ptr<const T> obj,
                    std::chrono::nanoseconds ttl, std::optional<uint64_t> seen = std::nullopt) {
    insert(key, std::any(std::move(obj)), ttl, seen);
  }

  // Moves on with every Invalidate.
  uint64_t Generation();

  // The object under key, or null when there is none, it has expired (the entry is then
  // dropped) or it was stored with another type.
  template <typename T>
  std::shared_ptr<const T> GetObject(const std::string& key) {
    std::optional<std::any> found = get(key);
    if (!found) return nullptr;
    if (auto* obj = std::any_cast<std::shared_ptr<const T>>(&*found)) return *obj;
    return nullptr;
  }

  // Removes every entry.
  void Invalidate();

 private:
  struct cacheObject {
    std::any obj;
    storage::Time creationTime;
    std::chrono::nanoseconds ttl;
  };

  void insert(const std::string& key, std::any obj, std::chrono::nanoseconds ttl,
              std::optional<uint64_t> seen);
  std::optional<std::any> get(const std::string& key);

  storage::NowFunc now_;
  std::mutex mtx;
  std::map<std::string, cacheObject> cache;
  uint64_t generation = 0;
};

}  // namespace dao
