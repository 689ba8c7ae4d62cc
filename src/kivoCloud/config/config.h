// A small process-wide key/value store for settings that start-up records once and other
// packages read later. Thread-safe.
#pragma once

#include <any>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace kivoCloud::config {

class Manager {
 public:
  std::optional<std::any> Get(const std::string& key) const;
  void Set(const std::string& key, std::any value);

 private:
  mutable std::mutex mu;
  std::map<std::string, std::any> values;
};

// The process's store, made on first use.
Manager& GetConfigInstance();

}  // namespace kivoCloud::config
