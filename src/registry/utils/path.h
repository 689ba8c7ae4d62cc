// Path checks shared by handlers that take file paths from requests.
#pragma once

#include <string_view>

namespace utils {

// Whether ".." is one of the elements of path, elements being separated by "/" or "\".
// "a..b" is not such an element.
bool ContainsDotDot(std::string_view path);

}  // namespace utils
