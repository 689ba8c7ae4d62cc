/*
 * HTTP handlers for the grant catalogue and for reading and replacing one group's grants. Each
 * group request normalises the group name from the path, checks through the group controller that
 * the group exists, and only then reads or writes through the resource controller. Replacing
 * validates the whole body before anything is stored, drops resources without permissions, and
 * deletes the group's grants when nothing is left, since Controller::Set refuses an empty list.
 */
#include "kivoCloud/auth/authorization/resource_handler.h"

#include "kivoCloud/auth/authorization/preflight.h"
#include "kivoCloud/response/response.h"
#include "klog/klog.h"
#include "platform/fmt/fmt.h"
#include "platform/http/body_limit.h"
#include "platform/http/request.h"
#include "platform/http/status.h"
#include "platform/mux/mux.h"
#include "platform/strings/strings.h"
#include "platform/versioned/store.h"

namespace kivoCloud::auth::authorization {
namespace {

constexpr const char* kGroupResourcesPath = "/v1/api/permission/group/{groupName}/resources";

// The group named by the path, trimmed and lower-cased; answers 400 and gives "" when that is
// empty or cannot name a group's directory.
std::string GroupName(http::ResponseWriter& w, const http::Request& r) {
  const mux::VarMap& vars = mux::Vars(r);
  auto it = vars.find("groupName");
  // Example: " Admins " becomes "admins"; a missing variable becomes "" and is left to ValidName.
  std::string name = it == vars.end() ? "" : strings::ToLower(strings::TrimSpace(it->second));
  if (versioned::ValidName(name)) return name;
  response::ClientRequestError(w, http::StatusBadRequest, "invalid group name");
  // The empty string tells the caller the response has already been written.
  return "";
}

// "{Id:t1 IdType:id Type:template Permissions:[list]}" for each resource, in brackets.
std::string Describe(const resource::Resources& resources) {
  std::string out = "[";
  for (const resource::Resource& r : resources) {
    // A separator goes only between entries; out holds just "[" before the first.
    if (out.size() > 1) out += ' ';
    std::string permissions;
    for (const auto& p : r.Permissions) permissions += (permissions.empty() ? "" : " ") + p;
    out += "{Id:" + r.Id + " IdType:" + r.IdType + " Type:" + r.Type + " Permissions:[" +
           permissions + "]}";
  }
  return out + "]";
}

}  // namespace

void ResourceHandler::RegisterRoutes(mux::Router& router) {
  klog::Info("Registering resource management routes");
  // Wraps a member function into a handler that calls it on this, so each route keeps a pointer to
  // this handler.
  auto bind = [this](void (ResourceHandler::*method)(http::ResponseWriter&, http::Request&)) {
    return [this, method](http::ResponseWriter& w, http::Request& r) { (this->*method)(w, r); };
  };
  router
      .HandleFunc("/v1/api/permission/resources/permissions",
                  bind(&ResourceHandler::HandleListPermissions))
      .Methods("GET")
      .Name(kRouteViewResourcePermissions);
  // Each path also answers OPTIONS with the preflight for the methods registered on it.
  router.HandleFunc("/v1/api/permission/resources/permissions", Preflight({"GET"}))
      .Methods("OPTIONS");
  router.HandleFunc(kGroupResourcesPath, bind(&ResourceHandler::HandleSetResources))
      .Methods("POST")
      .Name(kRouteUpdateGroupResources);
  router.HandleFunc(kGroupResourcesPath, bind(&ResourceHandler::HandleGetResources))
      .Methods("GET")
      .Name(kRouteViewGroupResources);
  router.HandleFunc(kGroupResourcesPath, Preflight({"GET", "POST"})).Methods("OPTIONS");
}

void ResourceHandler::HandleListPermissions(http::ResponseWriter& w, http::Request&) {
  std::vector<resource::AvailablePermissionsResponseItem> items;
  // Types without a catalogue entry are skipped; items follow the sorted order of the enabled set.
  for (const resource::Type& type : enabled) {
    auto it = resource::AvailablePermissionsByType().find(type);
    if (it != resource::AvailablePermissionsByType().end()) items.push_back({type, it->second});
  }
  response::Success(w, std::move(items));
}

void ResourceHandler::HandleSetResources(http::ResponseWriter& w, http::Request& r) {
  std::string name = GroupName(w, r);
  if (name.empty()) return;
  auto body = http::ReadAllLimited(r, response::kMaxJSONBody);
  // A read error and a decode error take the same path, with the status chosen by BodyErrorStatus
  // from the error.
  auto decoded = body ? resource::DecodeResources(*body) : std::unexpected(body.error());
  if (!decoded) {
    response::ClientRequestError(w, http::BodyErrorStatus(decoded.error()),
                                 decoded.error().Message());
    return;
  }
  // Validation runs before the group lookup, so a bad body for a group that does not exist gets
  // 400, not 404.
  if (errors::Error err = resource::Validate(*decoded, enabled)) {
    response::ClientRequestError(w, http::StatusBadRequest, err.Message());
    return;
  }
  // Example: [{t1, [pull]}, {t2, []}] keeps only t1; [{t2, []}] keeps nothing and leads to Delete
  // below.
  resource::Resources kept = resource::FilterResourcesWithNonEmptyPermissions(*decoded);
  auto g = groups->Get(name);
  if (!g) {
    response::InternalError(
        w, fmt::Errorf("SetResource: failed to get group %q: %w", name, g.error()));
    return;
  }
  // The group store answered but holds no such group.
  if (!*g) {
    response::ClientRequestError(w, http::StatusNotFound,
                                 fmt::Sprintf("group %s does not exist", name));
    return;
  }
  if (!kept.empty()) {
    if (errors::Error err = resources->Set(name, kept)) {
      // Errors wrapping ErrValidationFailed are the client's; anything else from the store is a
      // server error, reported with the grants it tried to store.
      if (errors::Is(err, resource::ErrValidationFailed)) {
        response::ClientRequestError(w, http::StatusBadRequest, err.Message());
      } else {
        response::InternalError(
            w, fmt::Errorf("SetResource: failed to set resources %s for group %q: %w",
                           Describe(kept), name, err));
      }
      return;
    }
  } else if (errors::Error err = resources->Delete(name)) {
    response::InternalError(
        w, fmt::Errorf("SetResource: failed to delete resources for group %q: %w", name, err));
    return;
  }
  response::Success(w, {});
}

void ResourceHandler::HandleGetResources(http::ResponseWriter& w, http::Request& r) {
  std::string name = GroupName(w, r);
  if (name.empty()) return;
  auto g = groups->Get(name);
  if (!g) {
    response::InternalError(
        w, fmt::Errorf("GetResource: failed to get group %q: %w", name, g.error()));
    return;
  }
  if (!*g) {
    response::ClientRequestError(w, http::StatusNotFound,
                                 fmt::Sprintf("group %s does not exist", name));
    return;
  }
  auto list = resources->Get(name);
  if (!list) {
    response::InternalError(w, fmt::Errorf("GetResource: failed to get resources for group %q: %w",
                                           name, list.error()));
    return;
  }
  // A group without grants answers with an empty list.
  response::Success(w, list->value_or(resource::Resources{}));
}

}  // namespace kivoCloud::auth::authorization
