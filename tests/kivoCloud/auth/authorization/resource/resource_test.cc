// Resource grants: validation, the store, and the filters the registry handlers ask.
#include "kivoCloud/auth/authorization/resource/resource.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "kivoCloud/auth/authorization/resource/controller.h"
#include "kivoCloud/auth/authorization/resource/management.h"
#include "testutil/temp_dir.h"

namespace {

namespace resource = kivoCloud::auth::authorization::resource;
namespace fs = std::filesystem;
using kivoCloud::auth::User;

// The id type is left empty; the store fills in "id", as a later check shows.
resource::Resource Template(std::string id, std::vector<std::string> permissions) {
  return resource::Resource{std::move(id), "", "template", std::move(permissions)};
}

TEST(Validate, RefusesWhatTheCatalogueDoesNotOffer) {
  const resource::EnabledResourceTypes templates{"template"};
  struct Case {
    const char* name;
    resource::Resource r;
    std::string want;
  };
  // A type that is not enabled, an empty id, and a route name such as pull_vm in place of a
  // template permission each fail, with the offending value quoted.
  const Case cases[] = {
      {"valid", Template("t1", {"list", "pull", "save_image"}), ""},
      {"node",
       {"n1", "", "node", {"list"}},
       "validation failed: unexpected resource type \"node\""},
      {"no id", Template("", {"list"}), "validation failed: missing or invalid resource id: \"\""},
      {"route name", Template("t1", {"pull_vm"}),
       "validation failed: missing or invalid resource permissions: resource id \"t1\", resource "
       "type \"template\", resource permission \"pull_vm\""},
  };
  for (const Case& c : cases) {
    // Every refusal wraps ErrValidationFailed, so callers can test for it with errors::Is whatever
    // the detail text.
    errors::Error err = resource::Validate({c.r}, templates);
    EXPECT_EQ(err ? err.Message() : "", c.want) << c.name;
    if (err) {
      EXPECT_TRUE(errors::Is(err, resource::ErrValidationFailed)) << c.name;
    }
  }
  // A type the catalogue lacks passes the enabled check only when enabled, then fails.
  EXPECT_EQ(resource::Validate({{"x", "", "disk", {}}}, {"disk"}).Message(),
            "validation failed: missing or invalid resource type: \"disk\"");
}

class Grants : public ::testing::Test {
 protected:
  // Each call makes a new controller over the same directory, as after a restart.
  std::shared_ptr<resource::Controller> NewController() {
    return resource::Controller::NewController(
        std::make_shared<resource::FileBackend>(dir.path().string()));
  }
  // FilterResources removes from ids what the user may not use. ids is taken by copy, trimmed in
  // place and returned, and any error fails the test.
  resource::IdSet Filter(resource::Management& m, std::optional<User> user, resource::IdSet ids,
                         const std::string& permission = "list") {
    EXPECT_FALSE(m.FilterResources(user, ids, "template", "id", permission));
    return ids;
  }

  testutil::TempDir dir;
};

TEST_F(Grants, WithNoGrantsAtAllOnlyRootAndAnonymousCallersSeeTemplates) {
  auto c = NewController();
  resource::Management m(c, [] { return true; });
  resource::IdSet all{"a", "b"};
  // With no grants stored, a user with groups keeps nothing, while root and a request with no user
  // keep every id.
  EXPECT_TRUE(Filter(m, User("alice", {"devs"}), all).empty());
  EXPECT_EQ(Filter(m, kivoCloud::auth::NewSuperUser(), all), all);
  EXPECT_EQ(Filter(m, std::nullopt, all), all);
}

TEST_F(Grants, FilterKeepsWhatTheGroupsMayUseMatchingGroupsExactly) {
  auto c = NewController();
  // t7 is granted twice with different permissions, and both entries count, so t7 passes for list
  // and for pull.
  ASSERT_FALSE(c->Set("devs", {Template("t1", {"list"}), Template("t4", {"list", "pull"}),
                               Template("t7", {"pull"}), Template("t7", {"list"})}));
  resource::Management m(c, [] { return true; });
  resource::IdSet ten;
  for (int i = 0; i < 10; ++i) ten.insert("t" + std::to_string(i));
  // ops has no grants and adds nothing; devs keeps t1, t4 and t7 out of t0 to t9.
  EXPECT_EQ(Filter(m, User("alice", {"ops", "devs"}), ten), (resource::IdSet{"t1", "t4", "t7"}));
  EXPECT_EQ(Filter(m, User("alice", {"devs"}), ten, "pull"), (resource::IdSet{"t4", "t7"}));
  EXPECT_TRUE(Filter(m, User("alice", {"Devs"}), ten).empty()) << "group names match exactly";

  context::Context ctx =
      kivoCloud::auth::ContextWithUser(context::Background(), User("alice", {"devs"}));
  EXPECT_TRUE(*m.HasAccessToTemplate(ctx, "t4", "pull"));
  EXPECT_FALSE(*m.HasAccessToTemplate(ctx, "t1", "pull"));
  // A context with no user passes even for a permission that no grant names.
  EXPECT_TRUE(*m.HasAccessToTemplate(context::Background(), "t1", "delete_revert"));

  // A save through the controller drops what it loaded; the next question sees the new grants.
  ASSERT_FALSE(c->Set("devs", {Template("t2", {"list"})}));
  // Only t2 remains, so the filter saw the new save and not the earlier grants.
  EXPECT_EQ(Filter(m, User("alice", {"devs"}), ten), resource::IdSet{"t2"});
  auto got = c->Get("devs");
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->front().IdType, "id") << "the default id type";
  ASSERT_FALSE(c->Delete("devs"));
  // After Delete, Get succeeds with no grants.
  EXPECT_EQ(*c->Get("devs"), std::nullopt);
  // With the group's grants gone, alice keeps nothing.
  EXPECT_TRUE(Filter(m, User("alice", {"devs"}), ten).empty());
}

TEST_F(Grants, SavesAreVersionedAndEmptySetsRefused) {
  auto c = NewController();
  // An empty grant list is refused with ErrEmptySet rather than saved.
  EXPECT_TRUE(errors::Is(c->Set("devs", {}), resource::ErrEmptySet));
  // 25 saves leave 20 version files, and the newest save is the one read.
  for (int i = 0; i < 25; ++i)
    ASSERT_FALSE(c->Set("devs", {Template("t" + std::to_string(i), {"list"})}));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path() / "devs"), fs::directory_iterator()),
            20);
  EXPECT_EQ((*c->Get("devs"))->front().Id, "t24");
  // The group store's name rule applies to grants too.
  EXPECT_EQ(c->Set("../x", {Template("t", {"list"})}).Message(), "name contains .. or /");
  // A new controller (a restart) reads the grants back from the files.
  EXPECT_EQ((*NewController()->Get("devs"))->front().Id, "t24");
}

}  // namespace
