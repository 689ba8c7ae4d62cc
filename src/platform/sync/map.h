// Map: a concurrent map with atomic fetch-or-insert. Thread-safe.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <utility>

// Nested under platform: a top-level "sync" would clash with the POSIX function sync().
namespace platform::sync {

template <typename K, typename V>
class Map {
 public:
  std::optional<V> Load(const K& key) const {
    std::shared_lock lock(mu_);
    auto it = items_.find(key);
    if (it == items_.end()) return std::nullopt;
    return it->second;
  }

  void Store(const K& key, V value) {
    std::unique_lock lock(mu_);
    items_.insert_or_assign(key, std::move(value));
  }

  // The value already stored under key (loaded true), else stores value and answers it (loaded
  // false), in one step.
  std::pair<V, bool> LoadOrStore(const K& key, V value) {
    std::unique_lock lock(mu_);
    auto [it, inserted] = items_.try_emplace(key, std::move(value));
    return {it->second, !inserted};
  }

  // Removes the key and answers its value, if any.
  std::optional<V> LoadAndDelete(const K& key) {
    std::unique_lock lock(mu_);
    auto it = items_.find(key);
    if (it == items_.end()) return std::nullopt;
    V value = std::move(it->second);
    items_.erase(it);
    return value;
  }

  void Delete(const K& key) {
    std::unique_lock lock(mu_);
    items_.erase(key);
  }

  // Calls fn for each entry in key order until it answers false. fn runs under a shared lock and
  // must not change the map.
  void Range(const std::function<bool(const K&, const V&)>& fn) const {
    std::shared_lock lock(mu_);
    for (const auto& [key, value] : items_) {
      if (!fn(key, value)) return;
    }
  }

 private:
  mutable std::shared_mutex mu_;
  std::map<K, V> items_;
};

}  // namespace platform::sync
