// Names of groups and of resource grants become directories of their stores: a name that is no
// single directory entry is refused before any file is touched, by the stores and, as a request
// error, by the group controller.
#include <gtest/gtest.h>

#include "kivoCloud/auth/authorization/group/backend.h"
#include "kivoCloud/auth/authorization/group/controller.h"
#include "kivoCloud/auth/authorization/resource/backend.h"
#include "platform/fmt/fmt.h"
#include "testutil/names.h"
#include "testutil/temp_dir.h"

namespace {

namespace group = kivoCloud::auth::authorization::group;
namespace resource = kivoCloud::auth::authorization::resource;

TEST(RecordNames, GroupAndGrantStoresTouchNothingForUnusableNames) {
  testutil::TempDir dir;
  auto groups = std::make_shared<group::FileBackend>((dir.path() / "groups").string());
  resource::FileBackend grants((dir.path() / "resources").string());
  ASSERT_FALSE(groups->Set(group::Group{"devs", std::vector<std::string>{"list_vms"}}));
  const resource::Resources devs_grants{
      {.Id = "t1", .IdType = "id", .Type = "template", .Permissions = {"list"}}};
  ASSERT_FALSE(grants.Set("devs", devs_grants));
  auto controller = group::Controller::NewController(groups);
  const auto before = testutil::Tree(dir.path());

  for (const std::string& name : testutil::UnusableNames()) {
    SCOPED_TRACE(fmt::Quote(name));
    EXPECT_TRUE(groups->Delete(name));
    EXPECT_FALSE(groups->Get(name));
    EXPECT_TRUE(groups->Set(group::Group{name, {}}));
    EXPECT_TRUE(grants.Delete(name));
    EXPECT_FALSE(grants.Get(name));
    EXPECT_TRUE(grants.Set(name, devs_grants));

    // The controller answers a request error (400), not a store failure.
    EXPECT_TRUE(errors::As<group::Error>(controller->Delete(name)));
    if (!name.empty()) {
      auto found = controller->Get(name);
      ASSERT_FALSE(found);
      EXPECT_TRUE(errors::As<group::Error>(found.error()));
    }
    group::Group g{" " + name + " ", {}};
    EXPECT_TRUE(errors::As<group::Error>(controller->Set(g)));
  }
  EXPECT_EQ(testutil::Tree(dir.path()), before);
  auto all = controller->List();
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ(all->front().Name, "devs");
}

// Names with "/" or ".." keep their old text ("name contains .. or /"); the others say which.
TEST(RecordNames, OtherUnusableNamesAreQuoted) {
  testutil::TempDir dir;
  group::FileBackend groups(dir.str());
  EXPECT_EQ(groups.Delete(".").Message(), "invalid name \".\"");
  EXPECT_EQ(groups.Delete(std::string("a\0b", 3)).Message(), "invalid name \"a\\x00b\"");
}

}  // namespace
