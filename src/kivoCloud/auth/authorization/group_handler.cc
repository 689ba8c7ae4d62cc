/*
 * Mounts the group administration endpoints on a router and answers them through the group and
 * resource controllers. Named routes become permissions, so viewing, saving and deleting groups
 * each need one, while the caller's own-permission route and the OPTIONS routes carry no name and
 * stay open to every authenticated user. A controller error of type group::Error is the request's
 * fault and becomes 400; any other error becomes 500.
 */
#include "kivoCloud/auth/authorization/group_handler.h"

#include "kivoCloud/auth/authorization/group/permission.h"
#include "kivoCloud/auth/authorization/preflight.h"
#include "kivoCloud/response/response.h"
#include "klog/klog.h"
#include "platform/fmt/fmt.h"
#include "platform/http/body_limit.h"
#include "platform/http/request.h"
#include "platform/http/status.h"
#include "platform/mux/mux.h"

namespace kivoCloud::auth::authorization {

void GroupHandler::RegisterRoutes(mux::Router& router) {
  klog::Info("Registering admin routes");
  // Binds a member handler to this object; the routes keep the pointer, so the handler must
  // outlive the router.
  auto bind = [this](void (GroupHandler::*method)(http::ResponseWriter&, http::Request&)) {
    return [this, method](http::ResponseWriter& w, http::Request& r) { (this->*method)(w, r); };
  };
  router.HandleFunc("/v1/api/permission", bind(&GroupHandler::HandleViewPermissions))
      .Methods("GET")
      .Name(kRouteViewPermissions);
  // The same path is registered once per method, and the router picks the handler by the request's
  // method.
  router.HandleFunc("/v1/api/permission", Preflight({"GET"})).Methods("OPTIONS");
  router.HandleFunc("/v1/api/permission/user", bind(&GroupHandler::HandleViewOwnPermissions))
      .Methods("GET");
  router.HandleFunc("/v1/api/permission/group", bind(&GroupHandler::HandleViewGroups))
      .Methods("GET")
      .Name(kRouteViewGroups);
  router.HandleFunc("/v1/api/permission/group", bind(&GroupHandler::HandleUpdateGroups))
      .Methods("POST")
      .Name(kRouteUpdateGroups);
  router.HandleFunc("/v1/api/permission/group", bind(&GroupHandler::HandleDeleteGroups))
      .Methods("DELETE")
      .Name(kRouteDeleteGroups);
  router.HandleFunc("/v1/api/permission/group", Preflight({"GET", "POST", "DELETE"}))
      .Methods("OPTIONS");
}

void GroupHandler::HandleViewPermissions(http::ResponseWriter& w, http::Request&) {
  response::Success(w, group::Permissions());
}

void GroupHandler::HandleViewOwnPermissions(http::ResponseWriter& w, http::Request& r) {
  // When permissions are not enforced nullopt is passed, and GrantedPermissions then lists every
  // name.
  response::Success(
      w, group::GrantedPermissions(enforced ? UserFromContext(r.Context()) : std::nullopt));
}

void GroupHandler::HandleViewGroups(http::ResponseWriter& w, http::Request& r) {
  std::string id = r.FormValue("id");
  if (!id.empty()) {
    // The controller lower-cases id, so "Admins" finds the group "admins".
    auto found = groups->Get(id);
    if (!found && errors::As<group::Error>(found.error())) {
      response::ClientRequestError(w, http::StatusBadRequest, found.error().Message());
      return;
    }
    if (!found) {
      response::InternalError(w, fmt::Errorf("failed to get group %q: %w", id, found.error()));
      return;
    }
    // A valid name with no group is answered with 404.
    if (!*found) {
      response::ClientRequestError(w, http::StatusNotFound, "no such group: " + id);
      return;
    }
    response::Success(w, **found);
    return;
  }
  auto all = groups->List();
  if (!all) {
    response::InternalError(w, fmt::Errorf("failed to list groups: %w", all.error()));
    return;
  }
  response::Success(w, std::move(*all));
}

void GroupHandler::HandleUpdateGroups(http::ResponseWriter& w, http::Request& r) {
  auto body = http::ReadAllLimited(r, response::kMaxJSONBody);
  // A body read error takes the same path as a parse error; BodyErrorStatus picks the status from
  // the error.
  auto decoded = body ? group::DecodeGroup(*body) : std::unexpected(body.error());
  if (!decoded) {
    response::ClientRequestError(w, http::BodyErrorStatus(decoded.error()),
                                 response::MsgFailedToParseJson(decoded.error()));
    return;
  }
  group::Group g = std::move(*decoded);
  // Set rewrites g.Name to its trimmed lower-case form, which the 500 message then shows.
  if (errors::Error err = groups->Set(g)) {
    if (errors::As<group::Error>(err)) {
      response::ClientRequestError(w, http::StatusBadRequest, err.Message());
    } else {
      response::InternalError(w, fmt::Errorf("failed to set group %+v: %w", g, err));
    }
    return;
  }
  response::Success(w, {});
}

void GroupHandler::HandleDeleteGroups(http::ResponseWriter& w, http::Request& r) {
  std::string id = r.FormValue("id");
  if (id.empty()) {
    response::ClientRequestError(w, http::StatusBadRequest,
                                 response::MsgMissingRequiredArgument("id"));
    return;
  }
  if (errors::Error err = groups->Delete(id)) {
    if (errors::As<group::Error>(err)) {
      response::ClientRequestError(w, http::StatusBadRequest, err.Message());
    } else {
      response::InternalError(w, fmt::Errorf("failed to delete group %q: %w", id, err));
    }
    return;
  }
  // The group is already gone at this point, so a failure to drop its resource grants is only
  // logged and the request still succeeds.
  if (errors::Error err = resources->Delete(id)) {
    klog::Errorf("failed to delete resources associated with a group %q: %s", id, err);
  }
  response::Success(w, {});
}

}  // namespace kivoCloud::auth::authorization
