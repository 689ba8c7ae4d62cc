/*
 * Holds the process-wide permission list and group controller in function-local statics and
 * decides per request whether the context's user may use the matched route. RegisterPermissions
 * must run before serving, and InitAuthorization before groups can grant anything; until then only
 * the root user and routes that are no permission pass.
 */
#include "kivoCloud/auth/authorization/group/permission.h"

#include <algorithm>

#include "kivoCloud/auth/authorization/group/controller.h"
#include "kivoCloud/auth/user.h"
#include "klog/klog.h"
#include "platform/http/request.h"
#include "platform/mux/mux.h"

namespace kivoCloud::auth::authorization::group {
namespace {

std::vector<Permission>& permissionList() {
  static std::vector<Permission> list;
  return list;
}

std::shared_ptr<Controller>& groupController() {
  static std::shared_ptr<Controller> controller;
  return controller;
}

// Whether one of user's groups (looked up without regard to case) lists permission's name.
bool GroupsGrant(const User& user, const Permission& permission) {
  const std::shared_ptr<Controller>& controller = groupController();
  for (const std::string& name : user.Groups) {
    // Without a controller no group grants anything.
    if (!controller) break;
    auto group = controller->Get(name);
    if (!group) {
      klog::Errorf("Failed getting group %s: %s", name, group.error());
      // A group that fails to load is logged and skipped; a later group may still grant.
      continue;
    }
    if (*group && (*group)->HasPermission(permission)) return true;
  }
  return false;
}

}  // namespace

const std::vector<Permission>& Permissions() { return permissionList(); }

void RegisterPermissions(mux::Router& router) {
  std::vector<Permission> list;
  (void)router.Walk([&](mux::Route& route, mux::Router&, const std::vector<mux::Route*>&) {
    if (route.GetError() || route.GetName().empty()) return errors::Error();
    auto methods = route.GetMethods();
    if (!methods || methods->empty()) return errors::Error();
    // Keeps a pointer to the route, so the router must outlive the list; Method is the first of
    // the route's methods.
    list.push_back(Permission{route.GetName(), &route, methods->front()});
    return errors::Error();
  });
  permissionList() = std::move(list);
}

void InitAuthorization(std::shared_ptr<Controller> controller) {
  groupController() = std::move(controller);
}

CheckResult Check(const http::Request& request) {
  std::optional<User> user = UserFromContext(request.Context());
  // Without a user the default result denies and names no permission.
  if (!user) return {};
  if (user->IsSuperUser()) return {true, std::nullopt};

  const Permission* permission = nullptr;
  for (const Permission& p : Permissions()) {
    mux::RouteMatch match;
    if (!p.Route->Match(request, match)) continue;
    // A match error is only logged; the route still counts as matched because Match returned true.
    if (match.MatchErr) klog::Errorf("failed to match route: %s", match.MatchErr);
    permission = &p;
    break;
  }
  if (permission == nullptr) return {true, std::nullopt};
  if (user->Groups.empty()) return {false, *permission};
  if (GroupsGrant(*user, *permission)) return {true, std::nullopt};
  return {false, *permission};
}

std::vector<std::string> GrantedPermissions(const std::optional<User>& user) {
  std::vector<std::string> names;
  for (const Permission& p : Permissions()) {
    // Names repeat when several routes share one: two routes named "list_vms" yield it once.
    if (std::ranges::find(names, p.Name) != names.end()) continue;
    if (!user || user->IsSuperUser() || GroupsGrant(*user, p)) names.push_back(p.Name);
  }
  return names;
}

}  // namespace kivoCloud::auth::authorization::group
