// The administration endpoints of groups and resource grants, through a router as served.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "kivoCloud/auth/authorization/group/permission.h"
#include "kivoCloud/auth/authorization/group_handler.h"
#include "kivoCloud/auth/authorization/resource_handler.h"
#include "platform/fmt/fmt.h"
#include "platform/http/recorder.h"
#include "platform/http/request.h"
#include "platform/mux/mux.h"
#include "testutil/names.h"
#include "testutil/temp_dir.h"

namespace {

namespace authz = kivoCloud::auth::authorization;
namespace fs = std::filesystem;

// Both stores live under one temporary directory, in groups/ and resources/, each with its own
// controller. The handlers are mounted under /admin, and only the template resource type is
// enabled.
class Admin : public ::testing::Test {
 protected:
  void SetUp() override {
    groups_ = authz::group::Controller::NewController(
        std::make_shared<authz::group::FileBackend>((dir_.path() / "groups").string()));
    resources_ = authz::resource::Controller::NewController(
        std::make_shared<authz::resource::FileBackend>((dir_.path() / "resources").string()));
    group_handler_ = std::make_unique<authz::GroupHandler>(groups_, resources_, true);
    resource_handler_ = std::make_unique<authz::ResourceHandler>(
        resources_, groups_, authz::resource::EnabledResourceTypes{"template"});
    mux::Router& admin = router_.PathPrefix("/admin").Subrouter();
    group_handler_->RegisterRoutes(admin);
    resource_handler_->RegisterRoutes(admin);
    // Runs after the admin routes are added; the permission list served below holds those routes'
    // names.
    authz::group::RegisterPermissions(router_);
  }

  // Sends the request through the whole router, so routing, method matching and the handlers all
  // take part.
  http::ResponseRecorder Do(const char* method, const std::string& target, std::string body = "") {
    http::Request r = http::NewRequest(method, target, std::move(body));
    http::ResponseRecorder w;
    router_.ServeHTTP(w, r);
    return w;
  }
  static std::string Message(const http::ResponseRecorder& w) {
    // Replies carry their text under "message", and "?" means it is absent. A body that is not
    // JSON makes the parse throw.
    return nlohmann::json::parse(w.Body).value("message", "?");
  }

  testutil::TempDir dir_;
  mux::Router router_;
  std::shared_ptr<authz::group::Controller> groups_;
  std::shared_ptr<authz::resource::Controller> resources_;
  std::unique_ptr<authz::GroupHandler> group_handler_;
  std::unique_ptr<authz::ResourceHandler> resource_handler_;
};

TEST_F(Admin, GroupsAreSavedViewedAndDeleted) {
  const std::string path = "/admin/v1/api/permission/group";
  // The name is trimmed and lowercased on save, as the later lookup by ADMINS shows.
  auto w = Do("POST", path, R"({"name":" Admins ","permissions":["list_vms","pull_vm"]})");
  EXPECT_EQ(w.Code, 200);
  // Every reply is an object with status and message, plus body when there is data, and it ends in
  // a newline.
  EXPECT_EQ(w.Body, "{\"status\":\"OK\",\"message\":\"\"}\n");
  w = Do("GET", path + "?id=ADMINS");
  EXPECT_EQ(w.Body,
            "{\"status\":\"OK\",\"message\":\"\",\"body\":{\"name\":\"admins\",\"permissions\":["
            "\"list_vms\",\"pull_vm\"]}}\n");
  // A group without a permissions field is accepted.
  ASSERT_EQ(Do("POST", path, R"({"name":"ops"})").Code, 200);
  w = Do("GET", path);
  auto all = nlohmann::json::parse(w.Body)["body"];
  ASSERT_EQ(all.size(), 2u);
  // An unknown id gives 404, not an empty body.
  w = Do("GET", path + "?id=nope");
  EXPECT_EQ(w.Code, 404);
  EXPECT_EQ(Message(w), "no such group: nope");

  w = Do("POST", path, "{");
  EXPECT_EQ(w.Code, 400);
  // Only the prefix is fixed; the rest is the JSON parser's own text.
  EXPECT_EQ(Message(w).rfind("failed to parse json: ", 0), 0u) << Message(w);
  w = Do("POST", path, R"({"name":"  ","permissions":[]})");
  EXPECT_EQ(w.Code, 400);
  EXPECT_EQ(Message(w), "Can't create a group with empty name");
  // The store's refusal of "/" reaches the caller as a 400 carrying the store's text.
  w = Do("POST", path, R"({"name":"a/b"})");
  EXPECT_EQ(w.Code, 400);
  EXPECT_EQ(Message(w), "name contains .. or /");

  w = Do("DELETE", path);
  EXPECT_EQ(w.Code, 400);
  EXPECT_EQ(Message(w), "missing required argument: id");
  // A name that differs from the stored one only in case still answers 200, while removing
  // nothing.
  EXPECT_EQ(Do("DELETE", path + "?id=Admins").Code, 200);
  EXPECT_TRUE(fs::exists(dir_.path() / "groups/admins")) << "deletion takes the name as given";
  EXPECT_EQ(Do("DELETE", path + "?id=admins").Code, 200);
  EXPECT_FALSE(fs::exists(dir_.path() / "groups/admins"));
}

TEST_F(Admin, PermissionsAndPreflights) {
  // Lists the names of the admin routes, each as an object holding only a name.
  auto w = Do("GET", "/admin/v1/api/permission");
  auto names = nlohmann::json::parse(w.Body)["body"];
  EXPECT_EQ(names.dump(),
            R"([{"name":"view_permissions"},{"name":"view_prmission_groups"},)"
            R"({"name":"update_permission_groups"},{"name":"delete_permission_groups"},)"
            R"({"name":"view_resource_permissions"},{"name":"update_permission_group_resources"},)"
            R"({"name":"view_permission_group_resources"}])");
  struct Case {
    std::string path;
    std::string methods;
  };
  // Every admin path answers OPTIONS itself with 200, naming OPTIONS first and then the methods
  // its routes take. The allowed and requested headers are the same fixed texts on every path.
  for (const Case& c : {Case{"/admin/v1/api/permission", "OPTIONS, GET"},
                        Case{"/admin/v1/api/permission/group", "OPTIONS, GET, POST, DELETE"},
                        Case{"/admin/v1/api/permission/resources/permissions", "OPTIONS, GET"},
                        Case{"/admin/v1/api/permission/group/x/resources", "OPTIONS, GET, POST"}}) {
    w = Do("OPTIONS", c.path);
    EXPECT_EQ(w.Code, 200) << c.path;
    EXPECT_EQ(w.ResultHeader().Get("Access-Control-Allow-Methods"), c.methods) << c.path;
    EXPECT_EQ(w.ResultHeader().Get("Access-Control-Allow-Headers"),
              "Origin, X-Requested-With, Content-Type, Accept, Authorization");
    EXPECT_EQ(w.ResultHeader().Get("Access-Control-Request-Headers"), "origin, content-type");
  }
}

TEST_F(Admin, ResourceGrantsOfExistingGroups) {
  ASSERT_EQ(Do("POST", "/admin/v1/api/permission/group", R"({"name":"devs"})").Code, 200);
  // A leading space and a capital letter in the path segment still reach the devs group, so the
  // name is trimmed and lowercased here too.
  const std::string path = "/admin/v1/api/permission/group/%20Devs/resources";
  // The catalogue lists only enabled types, so template is its single entry.
  auto w = Do("GET", "/admin/v1/api/permission/resources/permissions");
  auto items = nlohmann::json::parse(w.Body)["body"];
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0]["resource_type"], "template");
  EXPECT_EQ(items[0]["permissions"]["save_image"]["description"], "Target Template for Save Image");

  struct Case {
    const char* name;
    std::string target;
    std::string body;
    int code;
    std::string message;
  };
  // A missing group gives 404, and a name blank after trimming gives 400. A type that is not
  // enabled fails validation. An object where a list is expected gives 400 whatever its text, and
  // a proper list is saved.
  const Case cases[] = {
      {"no such group", "/admin/v1/api/permission/group/nogroup/resources",
       R"([{"id":"t1","type":"template","permissions":["list"]}])", 404,
       "group nogroup does not exist"},
      {"blank name", "/admin/v1/api/permission/group/%20/resources", "[]", 400,
       "invalid group name"},
      {"node", path, R"([{"id":"n1","type":"node","permissions":["list"]}])", 400,
       "validation failed: unexpected resource type \"node\""},
      {"not a list", path, R"({"id":"t1"})", 400, ""},
      {"granted", path, R"([{"id":"t1","type":"template","permissions":["list","pull"]}])", 200,
       ""},
  };
  for (const Case& c : cases) {
    w = Do("POST", c.target, c.body);
    EXPECT_EQ(w.Code, c.code) << c.name << ": " << w.Body;
    if (!c.message.empty()) {
      EXPECT_EQ(Message(w), c.message) << c.name;
    }
  }
  // The saved grant comes back with id_type "id", filled in because the request gave none.
  w = Do("GET", path);
  EXPECT_EQ(w.Body,
            "{\"status\":\"OK\",\"message\":\"\",\"body\":[{\"id\":\"t1\",\"id_type\":\"id\","
            "\"type\":\"template\",\"permissions\":[\"list\",\"pull\"]}]}\n");
  // Grants whose every permission list is empty remove the group's grants.
  EXPECT_EQ(Do("POST", path, R"([{"id":"t1","type":"template","permissions":[]}])").Code, 200);
  EXPECT_EQ(nlohmann::json::parse(Do("GET", path).Body)["body"].dump(), "[]");
  // A grant is saved again so that the group deletion below has grants to remove.
  ASSERT_EQ(Do("POST", path, R"([{"id":"t1","type":"template","permissions":["list"]}])").Code,
            200);
  // Deleting the group deletes its grants.
  ASSERT_EQ(Do("DELETE", "/admin/v1/api/permission/group?id=devs").Code, 200);
  EXPECT_FALSE(fs::exists(dir_.path() / "resources/devs"));
  // Once the group is gone, its grants path gives 404 rather than an empty list.
  EXPECT_EQ(Do("GET", path).Code, 404);
}

// "." as a group would be the whole group store: such names are refused before any file is
// touched, and every group and grant stays.
TEST_F(Admin, UnusableGroupNamesAreRefusedWithoutTouchingAnyFile) {
  const std::string path = "/admin/v1/api/permission/group";
  // Two groups, each with a grant, which every refused request below must leave as they are.
  for (const char* name : {"devs", "ops"}) {
    ASSERT_EQ(
        Do("POST", path, fmt::Sprintf(R"({"name":"%s","permissions":["list_vms"]})", name)).Code,
        200);
    ASSERT_EQ(Do("POST", path + "/" + name + "/resources",
                 R"([{"id":"t1","type":"template","permissions":["list"]}])")
                  .Code,
              200);
  }
  // A snapshot of every file under both stores, compared at the end.
  const auto before = testutil::Tree(dir_.path());
  // The percent-escapes decode to ".", "..", "a/b", a NUL byte and a backslash. Each one gives 400
  // for both DELETE and GET.
  for (const char* id : {".", "..", "%2E", "%2e%2E", "a%2Fb", "a%00b", "a%5Cb"}) {
    SCOPED_TRACE(id);
    auto w = Do("DELETE", path + "?id=" + id);
    EXPECT_EQ(w.Code, 400) << w.Body;
    w = Do("GET", path + "?id=" + id);
    EXPECT_EQ(w.Code, 400) << w.Body;
  }
  // The JSON escapes give a backslash and a NUL byte, and " . " trims to ".".
  for (const char* name : {".", "..", " . ", R"(a\\b)", R"(a\u0000b)"}) {
    SCOPED_TRACE(name);
    auto w = Do("POST", path, fmt::Sprintf(R"({"name":"%s","permissions":["list_vms"]})", name));
    EXPECT_EQ(w.Code, 400) << w.Body;
  }
  // %20 decodes to spaces, so these trim to "." and "..". Together with the NUL and backslash
  // names, they all get "invalid group name".
  for (const char* name : {"%20.%20", "%20..%20", "a%00b", "a%5Cb"}) {
    SCOPED_TRACE(name);
    auto w = Do("POST", path + "/" + name + "/resources",
                R"([{"id":"t2","type":"template","permissions":["list"]}])");
    EXPECT_EQ(w.Code, 400) << w.Body;
    EXPECT_EQ(Message(w), "invalid group name");
  }
  // No refused request created, changed or removed any file.
  EXPECT_EQ(testutil::Tree(dir_.path()), before);
  EXPECT_EQ(nlohmann::json::parse(Do("GET", path).Body)["body"].size(), 2u);
  auto w = Do("DELETE", path + "?id=.");
  // A lone dot gets the quoted-name message, not the one about ".." or "/".
  EXPECT_EQ(Message(w), "invalid name \".\"");
}

}  // namespace
