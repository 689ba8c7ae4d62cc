// ResourceFilter: the per-template permission check that the registry handlers make before they
// act when resource management is on. Handlers hold a null filter when it is off.
#pragma once

#include <set>
#include <string>

#include "platform/context/context.h"
#include "platform/errors/errors.h"

namespace handlers {

// The resource type and id type under which templates are granted.
inline constexpr const char* kResourceTypeTemplate = "template";
inline constexpr const char* kResourceIdTypeId = "id";

class ResourceFilter {
 public:
  virtual ~ResourceFilter() = default;
  // Whether checks apply at all.
  virtual bool Enabled() const = 0;
  // Whether the user of ctx may use the template with permission.
  virtual errors::Result<bool> HasAccessToTemplate(const context::Context& ctx,
                                                   const std::string& id,
                                                   const std::string& permission) = 0;
  // Removes from ids every resource of type (named by id_type) that the user of ctx may not use
  // with permission.
  virtual errors::Error FilterResources(const context::Context& ctx, std::set<std::string>& ids,
                                        const std::string& type, const std::string& id_type,
                                        const std::string& permission) = 0;
};

// "access denied: missing resource permission %q for resource %q"
std::string AccessDeniedMessage(const std::string& permission, const std::string& id);

}  // namespace handlers
