// The service's router as start-up builds it: with authentication on, no route of the
// restricted branch answers without credentials; options whose feature is missing are refused.
#include "cmd/registry/router.h"

#include <gtest/gtest.h>

#include <regex>

#include "internal/handlers/console.h"
#include "platform/http/recorder.h"
#include "platform/http/request.h"
#include "registry/backend/disk/backend.h"
#include "registry/backend/disk/disk_provider.h"
#include "registry/backend/disk/image_backend.h"
#include "registry/backend/disklogserver/backend.h"
#include "testutil/temp_dir.h"

namespace {

using cmd::registry::Options;

// The root token serves both as Options.root_token and as the password Serve sends for user root.
constexpr const char* kToken = "0123456789-root";

class ServiceRouter : public ::testing::Test {
 protected:
  // One RegistryLogic over disk backends in the temp directory is built per test and shared by
  // every Build call in it.
  ServiceRouter() {
    auto provider = std::make_shared<disk::DiskProvider>(dir_.path());
    auto img = disk::NewImageBackend(provider, "images_dir");
    auto sf = disk::NewImageBackend(provider, "state_file_dir");
    auto vms = disk::NewDiskBackend(provider, *img, *sf, "vm_dir");
    logic_ = std::make_shared<registry_logic::RegistryLogic>("disk", *vms, *img, *sf);
  }

  // Records a test failure when BuildService returns an error. Cases that expect an error call
  // BuildService directly instead.
  cmd::registry::Service Build(const Options& opts) {
    auto service = cmd::registry::BuildService(opts, health_, logic_, "test", dir_.path().string());
    EXPECT_TRUE(service) << service.error().Message();
    return std::move(*service);
  }

  // Sends the request through tree.root in memory, with no socket. With root set, it adds Basic
  // credentials for user root.
  static http::ResponseRecorder Serve(cmd::registry::Service& s, const std::string& method,
                                      const std::string& target, bool root = false) {
    http::Request r = http::NewRequest(method, target);
    if (root) r.SetBasicAuth("root", kToken);
    http::ResponseRecorder w;
    s.tree.root->ServeHTTP(w, r);
    return w;
  }

  // Every route of the restricted branch that serves requests, as "METHOD path" with each path
  // variable filled in.
  static std::vector<std::string> RestrictedRoutes(cmd::registry::Service& s) {
    // Each {name} or {name:pattern} variable becomes x, so the path can be requested. A route that
    // reports no methods is tried as GET.
    std::vector<std::string> out;
    (void)s.tree.restricted->Walk([&](mux::Route& route, mux::Router&, const auto&) {
      if (!route.GetHandler()) return errors::Error();  // a sub-router's prefix
      std::string path =
          std::regex_replace(*route.GetPathTemplate(), std::regex("\\{[^}]*\\}"), "x");
      auto methods = route.GetMethods();
      if (!methods || methods->empty()) methods = std::vector<std::string>{"GET"};
      for (const std::string& m : *methods) out.push_back(m + " " + path);
      return errors::Error();
    });
    return out;
  }

  testutil::TempDir dir_;
  internal::health::Health health_;
  std::shared_ptr<registry_logic::RegistryLogic> logic_;
};

TEST_F(ServiceRouter, EveryRestrictedRouteNeedsCredentialsWhenAuthenticationIsOn) {
  Options opts;
  // Every feature is on. The loopback address is the only trusted proxy, which lets the ingress
  // option pass the check tested further down.
  opts.enable_auth = opts.enable_authorization = opts.enable_resource_management = true;
  opts.enable_ingress_nginx = opts.enable_api_keys = true;
  opts.ingress_nginx_trusted_proxies = {"127.0.0.1"};
  opts.root_token = kToken;
  cmd::registry::Service s = Build(opts);
  std::vector<std::string> routes = RestrictedRoutes(s);
  // The walk sees the admin routes and the registry's (and whatever later features add).
  EXPECT_GE(routes.size(), 20u);
  // Spot checks that an admin route, the root path and the API-key route are among those walked.
  EXPECT_NE(
      std::find(routes.begin(), routes.end(), "POST /admin/v1/api/permission/group/x/resources"),
      routes.end());
  EXPECT_NE(std::find(routes.begin(), routes.end(), "GET /"), routes.end());
  EXPECT_NE(std::find(routes.begin(), routes.end(), "DELETE /v1/apikey"), routes.end());
  // Each route is requested without credentials.
  for (const std::string& route : routes) {
    std::string method = route.substr(0, route.find(' '));
    std::string path = route.substr(route.find(' ') + 1);
    http::ResponseRecorder w = Serve(s, method, path);
    // Preflight requests must pass unauthenticated with 200.
    if (method == "OPTIONS") {
      EXPECT_EQ(w.Code, 200) << route << ": a preflight passes unauthenticated";
      continue;
    }
    EXPECT_EQ(w.Code, 401) << route;
    // HEAD responses carry no body, so only their status and CORS header are checked.
    if (method != "HEAD") {
      EXPECT_EQ(w.Body,
                "{\"status\":\"FAIL\",\"message\":\"Authentication Required\",\"body\":null}\n")
          << route;
    }
    // The 401 refusal still carries the Access-Control-Allow-Origin header.
    EXPECT_EQ(w.ResultHeader().Get("Access-Control-Allow-Origin"), "*") << route;
  }
  // With root credentials the status route answers 200.
  EXPECT_EQ(Serve(s, "GET", "/registry/status", true).Code, 200);
  // /livez sits on the public branch, and the only requirement is that it is not refused with 401.
  EXPECT_NE(Serve(s, "GET", "/livez").Code, 401) << "the public branch needs nothing";
  // The key exchange reaches its handler and gets 400 rather than 401, so it asks for no
  // credentials.
  EXPECT_EQ(Serve(s, "POST", "/tap/v1/hand").Code, 400) << "the key exchange needs no credentials";
}

// Adding a log backend mounts the log routes, so their permission names appear too. The list is
// compared in order, and names repeat, as scrub and vm_info do.
TEST_F(ServiceRouter, PermissionsAreListedInRegistryOrder) {
  Options opts;
  opts.enable_auth = opts.enable_authorization = opts.enable_resource_management = true;
  opts.enable_api_keys = true;
  opts.root_token = kToken;
  auto logs = disklogserver::NewBackend(dir_.str(), "/central-logs", "/files", {});
  ASSERT_TRUE(logs);
  auto service =
      cmd::registry::BuildService(opts, health_, logic_, "test", dir_.path().string(),
                                  std::shared_ptr<disklogserver::Backend>(std::move(*logs)));
  ASSERT_TRUE(service) << service.error().Message();
  http::ResponseRecorder w = Serve(*service, "GET", "/admin/v1/api/permission", true);
  ASSERT_EQ(w.Code, 200);
  const std::vector<std::string> want = {"view_permissions",
                                         "view_prmission_groups",
                                         "update_permission_groups",
                                         "delete_permission_groups",
                                         "view_resource_permissions",
                                         "update_permission_group_resources",
                                         "view_permission_group_resources",
                                         "scrub",
                                         "scrub",
                                         "push_vm",
                                         "list_vms",
                                         "vm_info",
                                         "vm_info",
                                         "vm_info",
                                         "push_vm",
                                         "change_vm_arch",
                                         "delete_vm",
                                         "pull_vm",
                                         "revert",
                                         "get_disk_info",
                                         "api_version",
                                         "list_vms",
                                         "pull_vm",
                                         "upload_file",
                                         "download_file",
                                         "stream_log",
                                         "get_log_archive",
                                         "send_log_event",
                                         "stream_log",
                                         "send_log",
                                         "create_api_key",
                                         "update_api_key",
                                         "get_api_key",
                                         "delete_api_key"};
  // Builds the expected JSON array by joining {"name":...} objects with commas. The whole response
  // envelope must match, trailing newline included.
  std::string body;
  for (const std::string& name : want)
    body += (body.empty() ? "" : ",") + ("{\"name\":\"" + name + "\"}");
  EXPECT_EQ(w.Body, "{\"status\":\"OK\",\"message\":\"\",\"body\":[" + body + "]}\n");
}

// With enable_auth off, the status and VM list answer 200 without credentials, and the admin
// permission route is not mounted, so it gives 404.
TEST_F(ServiceRouter, WithoutAuthenticationNothingIsAskedAndNoAdminRoutesExist) {
  Options opts;
  opts.enable_authorization = opts.enable_resource_management = true;  // without enable-auth
  cmd::registry::Service s = Build(opts);
  EXPECT_EQ(Serve(s, "GET", "/registry/status").Code, 200);
  EXPECT_EQ(Serve(s, "GET", "/registry/vm").Code, 200);
  EXPECT_EQ(Serve(s, "GET", "/admin/v1/api/permission").Code, 404);
}

// With authentication but no authorization, root can still save a group through the admin API, and
// a user in no group is not refused.
TEST_F(ServiceRouter, AuthenticationAloneAdministersGroupsButRefusesNoRoute) {
  Options opts;
  opts.enable_auth = true;
  opts.root_token = kToken;
  cmd::registry::Service s = Build(opts);
  http::Request save = http::NewRequest("POST", "/admin/v1/api/permission/group",
                                        R"({"name":"devs","permissions":[]})");
  save.SetBasicAuth("root", kToken);
  http::ResponseRecorder saved;
  s.tree.root->ServeHTTP(saved, save);
  EXPECT_EQ(saved.Code, 200) << saved.Body;
  // A user without any group is served every route.
  http::Request r = http::NewRequest("GET", "/registry/vm");
  r.SetBasicAuth("root", kToken);
  // The request uses root's credentials and names alice, who belongs to no group, in X-Auth-User.
  r.Header.Set("X-Auth-User", "alice");
  http::ResponseRecorder w;
  s.tree.root->ServeHTTP(w, r);
  EXPECT_EQ(w.Code, 200) << w.Body;
}

// bcrypt uses at most 72 bytes of a password, so a 73-byte root token is refused when the service
// is built. A short token is refused as well.
TEST_F(ServiceRouter, ARootTokenBcryptCannotHoldStopsStartUp) {
  Options opts;
  opts.enable_auth = true;
  opts.root_token = std::string(73, 't');
  auto service = cmd::registry::BuildService(opts, health_, logic_, "test", dir_.path().string());
  ASSERT_FALSE(service);
  EXPECT_EQ(service.error().Message(), "password is too long: at most 72 bytes are used");
  opts.root_token = "short";
  EXPECT_EQ(cmd::registry::BuildService(opts, health_, logic_, "test", dir_.path().string())
                .error()
                .Message(),
            "password is too short");
}

// Enabling ingress-nginx without trusted proxies fails. /33 is refused because an IPv4 prefix
// cannot exceed 32 bits.
TEST_F(ServiceRouter, ProxyHeadersNeedTheAddressesOfTrustedProxies) {
  Options opts;
  opts.enable_auth = opts.enable_ingress_nginx = true;
  auto service = cmd::registry::BuildService(opts, health_, logic_, "test", dir_.path().string());
  ASSERT_FALSE(service);
  EXPECT_EQ(service.error().Message(),
            "enable-ingress-nginx requires ingress-nginx-trusted-proxies: the addresses of the "
            "proxies whose certificate headers are trusted");
  opts.ingress_nginx_trusted_proxies = {"10.0.0.0/33"};
  EXPECT_EQ(cmd::registry::BuildService(opts, health_, logic_, "test", dir_.path().string())
                .error()
                .Message(),
            "ingress-nginx-trusted-proxies: invalid address prefix \"10.0.0.0/33\"");
}

// The console at /ui/ is served without credentials even with authentication and authorization on.
TEST_F(ServiceRouter, TheConsoleIsServedWithoutCredentialsUnderItsPolicy) {
  Options opts;
  opts.enable_auth = opts.enable_authorization = true;
  opts.root_token = kToken;
  cmd::registry::Service s = Build(opts);
  http::ResponseRecorder page = Serve(s, "GET", "/ui/");
  ASSERT_EQ(page.Code, 200);
  EXPECT_EQ(page.ResultHeader().Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(page.ResultHeader().Get("Cache-Control"), "no-cache");
  EXPECT_EQ(page.ResultHeader().Get("Content-Security-Policy"), internal::handlers::kConsolePolicy);
  // The page must load its script as a module from assets/ under a directory of 16 hex digits. The
  // captured path is requested next.
  std::smatch script;
  ASSERT_TRUE(std::regex_search(
      page.Body, script,
      std::regex(R"re(<script type="module" src="(assets/[0-9a-f]{16}/app\.js)")re")))
      << page.Body;
  EXPECT_EQ(page.Body.find("<script>"), std::string::npos) << "no inline script";

  // 31536000 seconds is 365 days. The asset is cached for a year as immutable, unlike the page,
  // which is no-cache.
  http::ResponseRecorder asset = Serve(s, "GET", "/ui/" + script[1].str());
  EXPECT_EQ(asset.Code, 200);
  EXPECT_EQ(asset.ResultHeader().Get("Content-Type"), "text/javascript; charset=utf-8");
  EXPECT_EQ(asset.ResultHeader().Get("Cache-Control"), "public, max-age=31536000, immutable");
  EXPECT_EQ(asset.ResultHeader().Get("Content-Security-Policy"),
            internal::handlers::kConsolePolicy);
  // A well-formed but different hash directory gives 404.
  EXPECT_EQ(Serve(s, "GET", "/ui/assets/0123456789abcdef/app.js").Code, 404) << "another hash";
  // dir is the assets/<hash> prefix. Neither the page nor an unknown file is served under it.
  std::string dir = script[1].str().substr(0, script[1].str().rfind('/'));
  EXPECT_EQ(Serve(s, "GET", "/ui/" + dir + "/index.html").Code, 404) << "the page is no asset";
  EXPECT_EQ(Serve(s, "GET", "/ui/" + dir + "/nosuch.js").Code, 404);
  // /ui without the slash is permanently redirected to /ui/.
  http::ResponseRecorder bare = Serve(s, "GET", "/ui");
  EXPECT_EQ(bare.Code, 301);
  EXPECT_EQ(bare.ResultHeader().Get("Location"), "/ui/");
}

TEST_F(ServiceRouter, OwnPermissionsAreThoseOfTheCallersGroups) {
  Options opts;
  opts.enable_auth = opts.enable_authorization = true;
  opts.root_token = kToken;
  cmd::registry::Service s = Build(opts);
  // Saves a group named readers with two permissions, so the callers below can claim it through
  // X-Auth-Group.
  http::Request save =
      http::NewRequest("POST", "/admin/v1/api/permission/group",
                       R"({"name":"readers","permissions":["pull_vm","list_vms"]})");
  save.SetBasicAuth("root", kToken);
  http::ResponseRecorder saved;
  s.tree.root->ServeHTTP(saved, save);
  ASSERT_EQ(saved.Code, 200) << saved.Body;
  // Asks for the caller's own permissions with root's credentials. Each of the X-Auth-User and
  // X-Auth-Group headers is left out when its argument is empty.
  auto own = [&](const std::string& user, const std::string& groups) {
    http::Request r = http::NewRequest("GET", "/admin/v1/api/permission/user");
    r.SetBasicAuth("root", kToken);
    if (!user.empty()) r.Header.Set("X-Auth-User", user);
    if (!groups.empty()) r.Header.Set("X-Auth-Group", groups);
    http::ResponseRecorder w;
    s.tree.root->ServeHTTP(w, r);
    EXPECT_EQ(w.Code, 200) << w.Body;
    return w.Body;
  };
  // Router order, each name once; a group named in another case still counts.
  EXPECT_EQ(own("alice", "READERS,nosuch"),
            "{\"status\":\"OK\",\"message\":\"\",\"body\":[\"list_vms\",\"pull_vm\"]}\n");
  // bob names no group, so his list is empty.
  EXPECT_EQ(own("bob", ""), "{\"status\":\"OK\",\"message\":\"\",\"body\":[]}\n");
  // With neither header, root's credentials alone yield a list that includes admin and VM names.
  std::string root = own("", "");
  for (const char* name : {"view_permissions", "delete_vm", "revert", "get_disk_info"}) {
    EXPECT_NE(root.find(std::string("\"") + name + "\""), std::string::npos) << name;
  }
  // find equals rfind only when "list_vms" occurs exactly once in the body.
  EXPECT_EQ(root.find("\"list_vms\""), root.rfind("\"list_vms\"")) << "each name once";

  // The service is rebuilt with authorization off, and bob, who is in no group, must then get the
  // same list root got.
  opts.enable_authorization = false;
  cmd::registry::Service open = Build(opts);
  http::Request r = http::NewRequest("GET", "/admin/v1/api/permission/user");
  r.SetBasicAuth("root", kToken);
  r.Header.Set("X-Auth-User", "bob");
  http::ResponseRecorder w;
  open.tree.root->ServeHTTP(w, r);
  EXPECT_EQ(w.Body, root) << "nothing is refused without authorization";
}

}  // namespace
