// The user in a request's context and root acting for a user.
#include "kivoCloud/auth/user.h"

#include <gtest/gtest.h>

#include "platform/http/request.h"

namespace {

using kivoCloud::auth::User;

TEST(User, TravelsInTheContextUnderItsOwnKey) {
  context::Context ctx = context::Background();
  EXPECT_FALSE(kivoCloud::auth::UserFromContext(ctx));
  // Another value under the same text is not a user.
  context::Context other = context::WithValue(ctx, "context:user", std::string("alice"));
  EXPECT_FALSE(kivoCloud::auth::UserFromContext(other));
  // ContextWithUser returns a new context, and the user comes back from it with its groups
  // unchanged.
  auto with = kivoCloud::auth::ContextWithUser(ctx, User("alice", {"dev"}));
  ASSERT_TRUE(kivoCloud::auth::UserFromContext(with));
  EXPECT_EQ(kivoCloud::auth::UserFromContext(with)->Groups, std::vector<std::string>{"dev"});

  User root = kivoCloud::auth::NewSuperUser();
  EXPECT_TRUE(root.IsSuperUser());
  // Root has access to every group; for other users the group name must match exactly, case
  // included.
  EXPECT_TRUE(root.HasAccessToGroup("anything"));
  EXPECT_FALSE(User("alice", {"Devs"}).HasAccessToGroup("devs"));
  EXPECT_FALSE(User("root", {}).IsSuperUser()) << "only NewSuperUser makes the root user";
}

TEST(User, RootActsForTheUserTheHeadersName) {
  struct Case {
    const char* user;
    const char* groups;
    bool err;
    std::optional<std::vector<std::string>> want;  // groups of the user acted for
  };
  // With no headers, root stays itself, and groups without a user are an error. A user without
  // groups gets none. The group header splits on commas with no trimming, so "dev, ops," gives
  // "dev", " ops" and an empty group.
  const Case cases[] = {
      {"", "", false, std::nullopt},
      {"", "dev", true, std::nullopt},
      {"alice", "", false, std::vector<std::string>{}},
      {"alice", "dev,ops", false, std::vector<std::string>{"dev", "ops"}},
      {"alice", "dev, ops,", false, std::vector<std::string>{"dev", " ops", ""}},
  };
  for (const Case& c : cases) {
    http::Header h;
    // An empty text means the header is left out, not sent empty.
    if (*c.user) h.Set("X-Auth-User", c.user);
    if (*c.groups) h.Set("X-Auth-Group", c.groups);
    auto got = kivoCloud::auth::GetUserContextFromRootRequest(h);
    // got holds either an error or an optional user; this outer check is for the error.
    ASSERT_EQ(!got, c.err) << c.user << "/" << c.groups;
    if (c.err) {
      EXPECT_EQ(got.error().Message(),
                "failed to authenticate root as a target user: X_AUTH_USER header is empty");
      continue;
    }
    // Success with no user means root keeps acting as itself.
    ASSERT_EQ(got->has_value(), c.want.has_value()) << c.groups;
    if (!c.want) continue;
    EXPECT_EQ((*got)->Name, c.user);
    EXPECT_EQ((*got)->Groups, *c.want) << c.groups;
    EXPECT_FALSE((*got)->IsSuperUser());
  }
}

TEST(User, OutgoingRootRequestsCarryTheCaller) {
  http::Request out = http::NewRequest("GET", "/log");
  out.SetContext(kivoCloud::auth::ContextWithUser(out.Context(), User("alice", {"dev", "ops"})));
  // Sends as root with the token, naming the context's user and its groups joined by commas.
  kivoCloud::auth::SetUserContextToRootRequest(out, "secret-token");
  EXPECT_EQ(out.BasicAuth()->Username, "root");
  EXPECT_EQ(out.BasicAuth()->Password, "secret-token");
  EXPECT_EQ(out.Header.Get("X-Auth-User"), "alice");
  EXPECT_EQ(out.Header.Get("X-Auth-Group"), "dev,ops");

  http::Request as_root = http::NewRequest("GET", "/log");
  as_root.SetContext(
      kivoCloud::auth::ContextWithUser(as_root.Context(), kivoCloud::auth::NewSuperUser()));
  kivoCloud::auth::SetUserContextToRootRequest(as_root, "secret-token");
  // When the caller is root itself, no user header is added, but the root credentials still are.
  EXPECT_FALSE(as_root.Header.Has("X-Auth-User"));
  EXPECT_TRUE(as_root.BasicAuth());
}

}  // namespace
