// What enable-auth adds to the service: the root token, the proxy-header authenticator, the
// permission-group and resource controllers over their stores under the base path, their
// administration routes, and the per-template filter for the registry handlers.
#pragma once

#include <memory>
#include <string>

#include "cmd/registry/options.h"
#include "kivoCloud/auth/authorization/group/controller.h"
#include "kivoCloud/auth/authorization/group_handler.h"
#include "kivoCloud/auth/authorization/resource/controller.h"
#include "kivoCloud/auth/authorization/resource_handler.h"
#include "platform/errors/errors.h"
#include "registry/handlers/resource_filter.h"

namespace mux {
class Router;
}

namespace cmd::registry {

class Auth {
 public:
  // Sets the root token and registers the authenticators that the options ask for; then opens
  // the group store in "groups" and the resource store in "resources" under base_path. Errors: a
  // refused root token, or proxy headers enabled without usable trusted proxies.
  static errors::Result<std::unique_ptr<Auth>> New(const Options& opts,
                                                   const std::string& base_path);

  // The filter the registry handlers ask with resource management on; null without it.
  std::shared_ptr<handlers::ResourceFilter> TemplateFilter() const { return filter_; }
  // Mounts the group routes and, with resource management, the resource routes on "/admin".
  void MountAdmin(mux::Router& admin);

 private:
  Auth() = default;

  std::shared_ptr<kivoCloud::auth::authorization::group::Controller> groups_;
  std::shared_ptr<kivoCloud::auth::authorization::resource::Controller> resources_;
  std::unique_ptr<kivoCloud::auth::authorization::GroupHandler> group_handler_;
  std::unique_ptr<kivoCloud::auth::authorization::ResourceHandler> resource_handler_;
  std::shared_ptr<handlers::ResourceFilter> filter_;
};

}  // namespace cmd::registry
