// The API reference, docs/api.md, against the router that start-up builds with every option on:
// each mounted route has its entry there and each entry names a mounted route, with the
// permission that route asks for when authorization is on. The reference names a route in one
// of two forms, with its path template as the router holds it:
//   ### `GET, HEAD /download/{path:.*}`    a heading, followed by a line "- Permission: `name`"
//                                          or "- Permission: none" before the next heading;
//   - `OPTIONS /log`                       a line of the preflight note (no permission).
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "cmd/registry/router.h"
#include "registry/backend/disk/backend.h"
#include "registry/backend/disk/disk_provider.h"
#include "registry/backend/disk/image_backend.h"
#include "registry/backend/disklogserver/backend.h"
#include "testutil/temp_dir.h"

namespace {

// "METHOD /path/template" to the permission the route needs, "" for none.
using RouteTable = std::map<std::string, std::string>;

// The routes of one branch of the router; on the restricted branch a named route needs the
// permission of its name, on the public branch nothing.
void AddRoutes(mux::Router& branch, bool restricted, RouteTable& out) {
  (void)branch.Walk([&](mux::Route& route, mux::Router&, const auto&) {
    if (!route.GetHandler()) return errors::Error();  // a sub-router's prefix
    auto path = route.GetPathTemplate();
    auto methods = route.GetMethods();
    if (!path || !methods) {
      ADD_FAILURE() << "a route without path template or methods cannot be documented: "
                    << (path ? *path : path.error().Message());
      return errors::Error();
    }
    for (const std::string& method : *methods) {
      out[method + " " + *path] = restricted ? route.GetName() : "";
    }
    return errors::Error();
  });
}

struct Reference {
  RouteTable routes;
  std::vector<std::string> faults;  // lines that look like an entry but are not well formed
};

Reference ReadReference(const std::string& file) {
  static const std::regex kHeading(R"(### `([A-Z]+(?:, [A-Z]+)*) (/\S*)`)");
  static const std::regex kPreflight(R"(- `OPTIONS (/\S*)`.*)");
  static const std::regex kPermission(R"(- Permission: (?:`([a-z_]+)`|none)(?:[ .,;].*)?)");
  static const std::regex kMethod("[A-Z]+");
  Reference ref;
  std::ifstream in(file);
  if (!in) {
    ref.faults.push_back("cannot read " + file);
    return ref;
  }
  std::vector<std::string> waiting;  // routes of the last heading, before its permission line
  auto close_heading = [&] {
    for (const std::string& route : waiting) ref.faults.push_back(route + ": no permission line");
    waiting.clear();
  };
  std::string line;
  std::smatch m;
  while (std::getline(in, line)) {
    if (line.starts_with("### `")) {
      close_heading();
      if (!std::regex_match(line, m, kHeading)) {
        ref.faults.push_back("malformed route heading: " + line);
        continue;
      }
      std::string methods = m[1], path = m[2];
      for (std::sregex_iterator it(methods.begin(), methods.end(), kMethod), end; it != end; ++it) {
        std::string route = it->str() + " " + path;
        if (ref.routes.contains(route)) ref.faults.push_back("listed twice: " + route);
        ref.routes[route] = "";
        waiting.push_back(route);
      }
    } else if (line.starts_with("- `OPTIONS ")) {
      if (!std::regex_match(line, m, kPreflight)) {
        ref.faults.push_back("malformed preflight line: " + line);
        continue;
      }
      ref.routes["OPTIONS " + m[1].str()] = "";
    } else if (line.starts_with("- Permission:") && !waiting.empty()) {
      if (!std::regex_match(line, m, kPermission)) {
        ref.faults.push_back("malformed permission line: " + line);
        continue;
      }
      for (const std::string& route : waiting) ref.routes[route] = m[1];
      waiting.clear();
    } else if (line.starts_with("## ")) {
      close_heading();
    }
  }
  close_heading();
  return ref;
}

class ApiReference : public ::testing::Test {
 protected:
  void SetUp() override {
    auto provider = std::make_shared<disk::DiskProvider>(dir_.path());
    auto img = disk::NewImageBackend(provider, "images_dir");
    auto sf = disk::NewImageBackend(provider, "state_file_dir");
    auto vms = disk::NewDiskBackend(provider, *img, *sf, "vm_dir");
    auto logic = std::make_shared<registry_logic::RegistryLogic>("disk", *vms, *img, *sf);
    auto logs = disklogserver::NewBackend(dir_.str(), "/central-logs", "/files", {});
    ASSERT_TRUE(logs);

    cmd::registry::Options opts;
    opts.enable_auth = opts.enable_authorization = opts.enable_resource_management = true;
    opts.enable_api_keys = true;
    opts.root_token = "0123456789-root";
    auto service =
        cmd::registry::BuildService(opts, health_, logic, "test", dir_.str(),
                                    std::shared_ptr<disklogserver::Backend>(std::move(*logs)));
    ASSERT_TRUE(service) << service.error().Message();
    AddRoutes(*service->tree.public_branch, false, mounted_);
    AddRoutes(*service->tree.restricted, true, mounted_);

    const char* source = std::getenv("KIVO_SOURCE_DIR");
    ASSERT_NE(source, nullptr) << "KIVO_SOURCE_DIR names the source tree (ctest sets it)";
    reference_ = ReadReference(std::string(source) + "/docs/api.md");
  }

  testutil::TempDir dir_;
  internal::health::Health health_;
  RouteTable mounted_;
  Reference reference_;
};

TEST_F(ApiReference, NamesEveryMountedRouteAndNoOther) {
  EXPECT_GE(mounted_.size(), 40u) << "the walk sees every branch";
  for (const std::string& fault : reference_.faults) ADD_FAILURE() << "docs/api.md: " << fault;
  for (const auto& [route, permission] : mounted_) {
    EXPECT_TRUE(reference_.routes.contains(route))
        << "mounted, missing from docs/api.md: " << route;
  }
  for (const auto& [route, permission] : reference_.routes) {
    EXPECT_TRUE(mounted_.contains(route)) << "in docs/api.md, not mounted: " << route;
  }
}

TEST_F(ApiReference, GivesEachRouteThePermissionItNeeds) {
  for (const auto& [route, permission] : mounted_) {
    auto documented = reference_.routes.find(route);
    if (documented == reference_.routes.end()) continue;  // reported by the test above
    EXPECT_EQ(documented->second, permission)
        << route << ": docs/api.md gives the permission "
        << (documented->second.empty() ? "none" : documented->second);
  }
}

}  // namespace
