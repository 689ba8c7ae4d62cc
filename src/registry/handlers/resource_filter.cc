/*
 * Builds the access-denied message, which quotes the missing permission and the resource id with
 * %q.
 */
#include "registry/handlers/resource_filter.h"

#include "platform/fmt/fmt.h"

namespace handlers {

std::string AccessDeniedMessage(const std::string& permission, const std::string& id) {
  return fmt::Sprintf("access denied: missing resource permission %q for resource %q", permission,
                      id);
}

}  // namespace handlers
