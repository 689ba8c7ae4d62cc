// ResourceHandler: the administration endpoints of resource grants under "/admin": the
// catalogue of the enabled resource types, and reading and replacing a group's grants.
#pragma once

#include <memory>

#include "kivoCloud/auth/authorization/group/controller.h"
#include "kivoCloud/auth/authorization/resource/controller.h"
#include "platform/http/http.h"

namespace mux {
class Router;
}

namespace kivoCloud::auth::authorization {

inline constexpr const char* kRouteViewResourcePermissions = "view_resource_permissions";
inline constexpr const char* kRouteUpdateGroupResources = "update_permission_group_resources";
inline constexpr const char* kRouteViewGroupResources = "view_permission_group_resources";

class ResourceHandler {
 public:
  ResourceHandler(std::shared_ptr<resource::Controller> resources,
                  std::shared_ptr<group::Controller> groups, resource::EnabledResourceTypes enabled)
      : resources(std::move(resources)), groups(std::move(groups)), enabled(std::move(enabled)) {}

  // Mounts the routes on the "/admin" sub-router; the handler must outlive the router.
  void RegisterRoutes(mux::Router& router);

  void HandleListPermissions(http::ResponseWriter& w, http::Request& r);
  void HandleSetResources(http::ResponseWriter& w, http::Request& r);
  void HandleGetResources(http::ResponseWriter& w, http::Request& r);

 private:
  std::shared_ptr<resource::Controller> resources;
  std::shared_ptr<group::Controller> groups;
  resource::EnabledResourceTypes enabled;
};

}  // namespace kivoCloud::auth::authorization
