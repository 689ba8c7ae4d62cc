// Lists in the service's messages and help texts are written with ", " between the items.
#pragma once

#include <string>
#include <vector>

namespace registry {

inline std::string JoinComma(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& item : items) {
    if (!out.empty()) out += ", ";
    out += item;
  }
  return out;
}

}  // namespace registry
