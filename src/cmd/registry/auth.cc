/*
 * Sets up authentication and authorization from the options. New first applies the root token and,
 * when asked, registers the proxy-header authenticator with its parsed trusted prefixes. It then
 * builds the resource and group controllers over file stores under the base path, plus the group
 * handler. With resource management on, it also builds the resource handler and a TemplateAccess
 * filter, which forwards the registry handlers' template questions to a resource Management.
 * MountAdmin mounts the handlers that New made.
 */
#include "cmd/registry/auth.h"

#include <iostream>

#include "kivoCloud/auth/authentication/authenticator/authenticator.h"
#include "kivoCloud/auth/authentication/authenticators/ingress/nginx/ingress_nginx.h"
#include "kivoCloud/auth/authentication/authenticators/superUser/super_user.h"
#include "kivoCloud/auth/authorization/group/permission.h"
#include "kivoCloud/auth/authorization/resource/management.h"
#include "klog/klog.h"
#include "platform/fmt/fmt.h"
#include "platform/http/ip_prefix.h"

namespace cmd::registry {
namespace {

namespace authorization = kivoCloud::auth::authorization;
namespace resource = authorization::resource;
namespace group = authorization::group;

// The registry handlers' view of the resource permissions: template questions about the user
// of a request's context.
class TemplateAccess : public handlers::ResourceFilter {
 public:
  explicit TemplateAccess(resource::Management management) : management_(std::move(management)) {}

  bool Enabled() const override { return management_.Enabled(); }
  errors::Result<bool> HasAccessToTemplate(const context::Context& ctx, const std::string& id,
                                           const std::string& permission) override {
    return management_.HasAccessToTemplate(ctx, id, permission);
  }
  errors::Error FilterResources(const context::Context& ctx, std::set<std::string>& ids,
                                const std::string& type, const std::string& id_type,
                                const std::string& permission) override {
    // Unlike HasAccessToTemplate, this passes the user taken from the context rather than the
    // context itself; ids goes by reference for Management to change.
    return management_.FilterResources(kivoCloud::auth::UserFromContext(ctx), ids, type, id_type,
                                       permission);
  }

 private:
  resource::Management management_;
};

}  // namespace

errors::Result<std::unique_ptr<Auth>> Auth::New(const Options& opts, const std::string& base_path) {
  namespace authenticators = kivoCloud::auth::authentication::authenticators;
  // An empty root token skips SetToken; a token that SetToken refuses ends New with that error
  // before anything else is registered.
  if (!opts.root_token.empty()) {
    if (errors::Error err = authenticators::superUser::SetToken(opts.root_token)) {
      return std::unexpected(err);
    }
  }
  if (opts.enable_ingress_nginx) {
    // Certificate headers from anyone who reaches the service would let them be anyone.
    if (opts.ingress_nginx_trusted_proxies.empty()) {
      return std::unexpected(errors::New(
          "enable-ingress-nginx requires ingress-nginx-trusted-proxies: the addresses of the "
          "proxies whose certificate headers are trusted"));
    }
    std::vector<http::IPPrefix> trusted;
    // Every entry must parse as an IP prefix; the first that does not fails New with the parse
    // error wrapped, and no ingress authenticator is registered.
    for (const std::string& text : opts.ingress_nginx_trusted_proxies) {
      auto prefix = http::IPPrefix::Parse(text);
      if (!prefix) {
        return std::unexpected(fmt::Errorf("ingress-nginx-trusted-proxies: %w", prefix.error()));
      }
      trusted.push_back(*prefix);
    }
    klog::Info("Enabling Ingress Nginx authentication");
    // Registration happens only after every prefix has parsed, and the parsed list is moved into
    // the authenticator.
    kivoCloud::auth::authentication::authenticator::GetInstance().Register(
        std::make_shared<authenticators::ingress::nginx::IngressNginx>(std::move(trusted)));
  }

  std::unique_ptr<Auth> auth(new Auth());
  // Both controllers are made before any handler, since the group handler and the resource handler
  // each take both of them.
  auth->resources_ = resource::Controller::NewController(
      std::make_shared<resource::FileBackend>(base_path + "/resources"));
  auth->groups_ =
      group::Controller::NewController(std::make_shared<group::FileBackend>(base_path + "/groups"));
  group::InitAuthorization(auth->groups_);
  auth->group_handler_ = std::make_unique<authorization::GroupHandler>(
      auth->groups_, auth->resources_, opts.enable_authorization);
  // Without resource management, resource_handler_ and filter_ stay null: TemplateFilter returns
  // null and MountAdmin skips the resource routes.
  if (opts.enable_resource_management) {
    klog::Info("Enabling resource management");
    // Templates are the only resource type enabled.
    auth->resource_handler_ = std::make_unique<authorization::ResourceHandler>(
        auth->resources_, auth->groups_, resource::EnabledResourceTypes{resource::kTypeTemplate});
    auth->filter_ = std::make_shared<TemplateAccess>(
        resource::Management(auth->resources_, [] { return true; }));
  }
  return auth;
}

void Auth::MountAdmin(mux::Router& admin) {
  group_handler_->RegisterRoutes(admin);
  if (resource_handler_) resource_handler_->RegisterRoutes(admin);
}

}  // namespace cmd::registry
