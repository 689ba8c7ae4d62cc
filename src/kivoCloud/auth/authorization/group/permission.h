// The route permissions: every named route of the restricted branch that accepts a list of
// methods is a permission, and a user may use such a route when one of its groups lists the
// route's name. The list is filled once at start-up, before serving; reads need no lock.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kivoCloud/auth/user.h"
#include "platform/json/writer.h"

namespace http {
class Request;
}
namespace mux {
class Route;
class Router;
}  // namespace mux

namespace kivoCloud::auth::authorization::group {

class Controller;

struct Permission {
  std::string Name;                   // the route's name
  const mux::Route* Route = nullptr;  // not serialised
  std::string Method;                 // the first method the route accepts; not serialised

  void ToJSON(json::Writer& w) const { w.Object().Field("name", Name); }
};

// The permissions, one per named route in router walk order.
const std::vector<Permission>& Permissions();

// Fills the permissions from every route of router and its sub-routers, depth first in the
// order the routes were added. Routes with an error, without a name or without methods are no
// permission: every authenticated user may use them. Replaces an earlier list.
void RegisterPermissions(mux::Router& router);

// Makes controller the one Check asks for groups.
void InitAuthorization(std::shared_ptr<Controller> controller);

struct CheckResult {
  bool Allowed = false;
  std::optional<Permission> Missing;  // the permission the user lacks, when one is known
};

// Whether the user of request's context may use the route the request matches: the root user
// may use every route; a route that is no permission is open; otherwise one of the user's
// groups (looked up without regard to case) must list the route's name.
CheckResult Check(const http::Request& request);

// The names of the permissions user may use, each once, in registry order: every name for the
// root user and for no user, those one of its groups lists for another.
std::vector<std::string> GrantedPermissions(const std::optional<User>& user);

}  // namespace kivoCloud::auth::authorization::group
