// GroupHandler: the administration endpoints of permission groups under "/admin": the route
// permissions, the caller's own, and viewing, saving and deleting groups (a deleted group loses
// its resource grants too).
#pragma once

#include <memory>

#include "kivoCloud/auth/authorization/group/controller.h"
#include "kivoCloud/auth/authorization/resource/controller.h"
#include "platform/http/http.h"

namespace mux {
class Router;
}

namespace kivoCloud::auth::authorization {

inline constexpr const char* kRouteViewPermissions = "view_permissions";
inline constexpr const char* kRouteViewGroups = "view_prmission_groups";
inline constexpr const char* kRouteUpdateGroups = "update_permission_groups";
inline constexpr const char* kRouteDeleteGroups = "delete_permission_groups";

class GroupHandler {
 public:
  // enforced tells whether route permissions are checked (enable-authorization).
  GroupHandler(std::shared_ptr<group::Controller> groups,
               std::shared_ptr<resource::Controller> resources, bool enforced)
      : groups(std::move(groups)), resources(std::move(resources)), enforced(enforced) {}

  // Mounts the routes on the "/admin" sub-router; the handler must outlive the router.
  void RegisterRoutes(mux::Router& router);

  void HandleViewPermissions(http::ResponseWriter& w, http::Request& r);
  // GET "/v1/api/permission/user": the names of the permissions the caller may use (every name
  // when they are not enforced). Open to every authenticated user.
  void HandleViewOwnPermissions(http::ResponseWriter& w, http::Request& r);
  void HandleViewGroups(http::ResponseWriter& w, http::Request& r);
  void HandleUpdateGroups(http::ResponseWriter& w, http::Request& r);
  void HandleDeleteGroups(http::ResponseWriter& w, http::Request& r);

 private:
  std::shared_ptr<group::Controller> groups;
  std::shared_ptr<resource::Controller> resources;
  bool enforced;
};

}  // namespace kivoCloud::auth::authorization
