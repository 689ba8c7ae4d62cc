#include "registry/storage/errors.h"

#include "platform/fmt/fmt.h"

namespace storage {

const errors::Error ErrZeroContent = errors::New("zero content");

std::string InvalidNameError::Message() const { return fmt::Sprintf("invalid name %q", Name); }

errors::Error CheckName(std::string_view name) {
  if (name.empty() || name == "." || name == ".." ||
      name.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) {
    return errors::Make<InvalidNameError>(std::string(name));
  }
  return {};
}

errors::Error CheckPath(std::string_view path) {
  bool any = false;
  for (size_t start = 0; start <= path.size();) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view element = path.substr(start, end - start);
    if (!element.empty()) {
      if (CheckName(element)) return errors::Make<InvalidNameError>(std::string(path));
      any = true;
    }
    start = end + 1;
  }
  if (!any) return errors::Make<InvalidNameError>(std::string(path));
  return {};
}

}  // namespace storage
