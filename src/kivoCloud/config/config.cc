/*
 * Every call holds mu; Get hands back a copy of the stored value, or nullopt for an unknown key,
 * and Set replaces any earlier value.
 */
#include "kivoCloud/config/config.h"

namespace kivoCloud::config {

std::optional<std::any> Manager::Get(const std::string& key) const {
  std::lock_guard guard(mu);
  auto it = values.find(key);
  if (it == values.end()) return std::nullopt;
  return it->second;
}

void Manager::Set(const std::string& key, std::any value) {
  std::lock_guard guard(mu);
  values[key] = std::move(value);
}

Manager& GetConfigInstance() {
  static Manager instance;
  return instance;
}

}  // namespace kivoCloud::config
