#include "registry/utils/path.h"

namespace utils {

bool ContainsDotDot(std::string_view path) {
  // Most paths skip the scan here. Otherwise each "/"- or "\"-delimited element is compared;
  // "a/../b" matches.
  if (path.find("..") == std::string_view::npos) return false;
  size_t start = 0;
  for (size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/' || path[i] == '\\') {
      if (path.substr(start, i - start) == "..") return true;
      start = i + 1;
    }
  }
  return false;
}

}  // namespace utils
