// Permission groups: the versioned store, the controller's cache and watcher, and the route
// check.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "kivoCloud/auth/authorization/group/backend.h"
#include "kivoCloud/auth/authorization/group/controller.h"
#include "kivoCloud/auth/authorization/group/permission.h"
#include "kivoCloud/auth/user.h"
#include "platform/http/request.h"
#include "platform/mux/mux.h"
#include "testutil/temp_dir.h"
#include "testutil/wait.h"

namespace {

namespace group = kivoCloud::auth::authorization::group;
namespace fs = std::filesystem;
using kivoCloud::auth::User;
using namespace std::chrono_literals;

// Builds a group from a name and its permission names; the controller's Set may rewrite the name
// afterwards.
group::Group Make(std::string name, std::vector<std::string> permissions) {
  return group::Group{std::move(name), std::move(permissions)};
}

// Each Set adds a version file in the group's directory. After 25 saves only 20 files remain, and
// Get answers from the newest one, p24.
TEST(GroupStore, KeepsTwentyVersionsAndReadsTheNewest) {
  testutil::TempDir dir;
  group::FileBackend store(dir.path().string());
  for (int i = 0; i < 25; ++i) {
    ASSERT_FALSE(store.Set(Make("admins", {"p" + std::to_string(i)})));
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path() / "admins"), fs::directory_iterator()),
            20);
  // Get's result holds either an error or an optional group. The first check is that no error came
  // back; the second is that a group was found.
  auto got = store.Get("admins");
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->Permissions, std::vector<std::string>{"p24"});

  // Any name with "/" or ".." anywhere in it, "x..y" included, is refused alike by Get, Set and
  // Delete.
  for (const char* bad : {"a/b", "..", "x..y"}) {
    EXPECT_EQ(store.Get(bad).error().Message(), "name contains .. or /") << bad;
    EXPECT_EQ(store.Set(Make(bad, {})).Message(), "name contains .. or /") << bad;
    EXPECT_EQ(store.Delete(bad).Message(), "name contains .. or /") << bad;
  }
  // What cannot be read as a group counts as no group.
  std::ofstream(dir.path() / "plainfile") << "x";
  // A version file whose content is not valid JSON.
  fs::create_directory(dir.path() / "broken");
  std::ofstream(dir.path() / "broken/1700000000000000000") << "{not json";
  // A plain file, an unreadable version and a missing name each give success with no group, not an
  // error.
  EXPECT_EQ(*store.Get("plainfile"), std::nullopt);
  EXPECT_EQ(*store.Get("broken"), std::nullopt);
  EXPECT_EQ(*store.Get("missing"), std::nullopt);
  // List skips the same unreadable entries, so only admins is left.
  auto all = store.List();
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ(all->front().Name, "admins");
  // Delete removes the whole directory and every version in it.
  EXPECT_FALSE(store.Delete("admins"));
  EXPECT_FALSE(fs::exists(dir.path() / "admins"));
}

TEST(GroupController, NamesAreTrimmedAndFoundWithoutRegardToCase) {
  testutil::TempDir dir;
  auto c =
      group::Controller::NewController(std::make_shared<group::FileBackend>(dir.path().string()));
  // Set trims and lowercases the name and writes it back into the group it was given, so g.Name
  // changes. The directory takes the changed name.
  group::Group g = Make("  Admins ", {"list_vms"});
  ASSERT_FALSE(c->Set(g));
  EXPECT_EQ(g.Name, "admins");
  EXPECT_TRUE(fs::is_directory(dir.path() / "admins"));
  // Get lowercases the requested name too, so any case finds the stored group.
  auto found = c->Get("ADMINS");
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->Name, "admins");
  // Lower case is Unicode's, so a user's group matches in any script.
  group::Group green = Make("GRÜNE Ω", {"list_vms"});
  ASSERT_FALSE(c->Set(green));
  EXPECT_EQ(green.Name, "grüne ω");
  auto found_green = c->Get("Grüne Ω");
  ASSERT_TRUE(found_green && *found_green);
  EXPECT_EQ((*found_green)->Name, "grüne ω");

  // A name of only spaces trims to empty, and Set refuses it with a group::Error.
  group::Group blank = Make("   ", {});
  errors::Error err = c->Set(blank);
  ASSERT_TRUE(errors::As<group::Error>(err));
  EXPECT_EQ(err.Message(), "Can't create a group with empty name");
  EXPECT_TRUE(errors::As<group::Error>(c->Delete("")));
  // Deleting takes the name as given: "Admins" is not the stored "admins".
  EXPECT_FALSE(c->Delete("Admins"));
  EXPECT_TRUE(*c->Get("admins"));
  // The exact stored name does remove the group; Get then succeeds with no group.
  EXPECT_FALSE(c->Delete("admins"));
  EXPECT_FALSE(*c->Get("admins"));
}

TEST(GroupController, TheWatcherRefreshesTheCacheWhenAGroupAppearsOrGoes) {
  testutil::TempDir dir;
  auto c =
      group::Controller::NewController(std::make_shared<group::FileBackend>(dir.path().string()));
  ASSERT_TRUE(c->List());
  EXPECT_TRUE(c->List()->empty());  // answered from the cache
  // Collects the names in the current list; it assumes List succeeds.
  auto names = [&] {
    std::vector<std::string> out;
    auto list = c->List();
    for (const auto& g : *list) out.push_back(g.Name);
    return out;
  };
  // Another writer (another process, say) adds a group directory; it appears with its first
  // version in it, so the refresh it causes finds the group.
  group::FileBackend other(dir.path().string());
  ASSERT_FALSE(other.Set(Make("ops", {"pull_vm"})));
  // The check is retried for up to 5 seconds, because the watcher's refresh does not happen at
  // once.
  EXPECT_TRUE(testutil::WaitUntil([&] { return names() == std::vector<std::string>{"ops"}; }, 5s));
  fs::remove_all(dir.path() / "ops");
  EXPECT_TRUE(testutil::WaitUntil([&] { return names().empty(); }, 5s));
}

// The router has named, unnamed and method-less routes. A group store's controller is installed
// for Check, and one group, Pushers, is allowed push_vm.
class Check : public ::testing::Test {
 protected:
  void SetUp() override {
    http::Handler h = [](http::ResponseWriter&, http::Request&) {};
    mux::Router& registry = router_.PathPrefix("/registry").Subrouter();
    registry.HandleFunc("/status", h).Methods("GET");
    // Two routes share the name push_vm, so one permission covers both the upload and its check
    // request.
    registry.HandleFunc("/vm/head", h).Methods("POST").Name("push_vm");
    registry.HandleFunc("/vm", h).Methods("GET").Name("list_vms");
    registry.HandleFunc("/vm", h).Methods("POST").Name("push_vm");
    registry.HandleFunc("/unnamed", h).Methods("GET");
    registry.HandleFunc("/nomethods", h).Name("no_methods");
    // The catch-all path puts every download under pull_vm, for both GET and HEAD.
    router_.PathPrefix("/download")
        .Subrouter()
        .HandleFunc("/{path:.*}", h)
        .Methods("GET", "HEAD")
        .Name("pull_vm");
    group::RegisterPermissions(router_);
    controller_ = group::Controller::NewController(
        std::make_shared<group::FileBackend>(dir_.path().string()));
    // Check reads the controller installed here. TearDown installs nullptr, so no later test sees
    // this test's groups.
    group::InitAuthorization(controller_);
    group::Group pushers = Make("Pushers", {"push_vm"});
    ASSERT_FALSE(controller_->Set(pushers));
  }
  void TearDown() override { group::InitAuthorization(nullptr); }

  // Builds a request, adds the user to its context when one is given, and asks Check. With no
  // user, the context carries none.
  static group::CheckResult Ask(const char* method, const char* target, std::optional<User> user) {
    http::Request r = http::NewRequest(method, target);
    if (user) r.SetContext(kivoCloud::auth::ContextWithUser(r.Context(), *user));
    return group::Check(r);
  }

  testutil::TempDir dir_;
  mux::Router router_;
  std::shared_ptr<group::Controller> controller_;
};

TEST_F(Check, ListsEveryNamedRouteWithMethods) {
  std::vector<std::string> names;
  // Named routes with methods appear in registration order, push_vm twice. The status, unnamed and
  // method-less routes are absent, and the download route shows only GET.
  for (const auto& p : group::Permissions()) names.push_back(p.Name + " " + p.Method);
  EXPECT_EQ(names, (std::vector<std::string>{"push_vm POST", "list_vms GET", "push_vm POST",
                                             "pull_vm GET"}));
}

TEST_F(Check, GrantsWhatOneOfTheGroupsLists) {
  struct Case {
    const char* name;
    const char* method;
    const char* target;
    std::optional<User> user;
    bool allowed;
    std::string missing;
  };
  // No user is refused without naming a permission, and root passes. A route without a name or
  // methods needs no permission. Group names match without regard to case, and an unknown group is
  // passed over. HEAD on a download needs pull_vm, which pushers lack.
  const Case cases[] = {
      {"no user", "GET", "/registry/vm", std::nullopt, false, ""},
      {"root", "GET", "/registry/vm", kivoCloud::auth::NewSuperUser(), true, ""},
      {"no groups", "GET", "/registry/vm", User("a", {}), false, "list_vms"},
      {"no groups, unnamed route", "GET", "/registry/status", User("a", {}), true, ""},
      {"no groups, route without methods", "GET", "/registry/nomethods", User("a", {}), true, ""},
      {"check request", "POST", "/registry/vm/head", User("a", {"PUSHERS"}), true, ""},
      {"upload", "POST", "/registry/vm", User("a", {"nobody", "pushers"}), true, ""},
      {"group lacks it", "GET", "/registry/vm", User("a", {"pushers"}), false, "list_vms"},
      {"HEAD download", "HEAD", "/download/images_dir/a.img", User("a", {"pushers"}), false,
       "pull_vm"},
  };
  for (const Case& c : cases) {
    group::CheckResult got = Ask(c.method, c.target, c.user);
    EXPECT_EQ(got.Allowed, c.allowed) << c.name;
    // Missing names the permission that the user's groups lack; it is empty when the request is
    // allowed or has no user.
    EXPECT_EQ(got.Missing ? got.Missing->Name : "", c.missing) << c.name;
  }
}

}  // namespace
