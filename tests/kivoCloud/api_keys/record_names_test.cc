// Ids of API keys, the exchange's keys and challenges, and user names and ids of sessions become
// directory and file names of their stores: a name that is no single directory entry is refused
// (or, for sessions, finds nothing) before any file is touched.
#include <gtest/gtest.h>

#include "kivoCloud/api_keys/backends/backends.h"
#include "kivoCloud/auth/authentication/authenticators/sessions/backends/backends.h"
#include "kivoCloud/tap/backend.h"
#include "platform/fmt/fmt.h"
#include "testutil/names.h"
#include "testutil/temp_dir.h"

namespace kivoCloud {
namespace {

using namespace std::chrono_literals;
namespace sessions = auth::authentication::authenticators::sessions;

// Seeds a key, an exchange key with one challenge and a session under the name keep, and snapshots
// the tree. Then it runs every operation of the three stores with each unusable name and expects
// the tree unchanged.
TEST(RecordNames, KeySessionAndChallengeStoresTouchNothingForUnusableNames) {
  testutil::TempDir dir;
  auto keys = *api_keys::backends::FileBackend::New((dir.path() / "api_keys").string());
  auto tap = *tap::FileBackend::New((dir.path() / "tap").string());
  auto session_store = *sessions::backends::NewFileBackend((dir.path() / "sessions").string());
  const auto now = std::chrono::system_clock::now();
  auto pair = crypto::RSAPrivateKey::Generate(2048);
  ASSERT_TRUE(pair);
  // Builds a key with no groups that expires in an hour, so only its id varies between calls.
  auto key = [&](const std::string& id) {
    return api_keys::types::APIKey{
        .Id = id, .Groups = std::nullopt, .Expiration = now + 1h, .Created = now};
  };
  ASSERT_FALSE(keys->SetAPIKey(key("keep")));
  ASSERT_FALSE(tap->SetKey(
      {.Id = "keep", .PublicKey = pair->Public(), .Created = now, .Expires = now + 1h}));
  ASSERT_FALSE(tap->CreateToken("keep", "challenge", 1h));
  sessions::types::Session session{
      .Expiration = now + 1h, .Id = "s1", .HashedToken = "h", .User = auth::User("keep", {})};
  ASSERT_FALSE(session_store->StoreSession(session));
  const auto before = testutil::Tree(dir.path());

  for (const std::string& name : testutil::UnusableNames()) {
    SCOPED_TRACE(fmt::Quote(name));
    // For keys and exchange keys, reads find nothing, and every write or delete answers an error.
    EXPECT_TRUE(keys->DeleteAPIKey(name));
    EXPECT_FALSE(keys->GetAPIKey(name));
    EXPECT_TRUE(keys->SetAPIKey(key(name)));
    EXPECT_TRUE(keys->UpdateAPIKey(key(name)));

    EXPECT_TRUE(tap->DeleteKey(name));
    EXPECT_FALSE(tap->GetKey(name));
    EXPECT_TRUE(tap->SetKey(
        {.Id = name, .PublicKey = pair->Public(), .Created = now, .Expires = now + 1h}));
    EXPECT_TRUE(tap->CreateToken(name, "another challenge", 1h));
    auto valid = tap->ValidateToken(name, "challenge");
    // Either an error or a false verdict passes; only a true verdict fails.
    EXPECT_FALSE(valid && *valid);

    // Each name is tried as the user name with a valid session id, and as the session id of the
    // stored user keep.
    for (auto [user, id] : {std::pair{name, std::string("s1")}, {std::string("keep"), name}}) {
      EXPECT_EQ(session_store->GetSession({.UserName = user, .Token = "t", .SessionId = id}),
                std::nullopt);
      sessions::types::Session other = session;
      other.User = auth::User(user, {});
      other.Id = id;
      // Storing is refused, while deleting such a session, or all of such a user's sessions,
      // answers no error and removes nothing.
      EXPECT_TRUE(session_store->StoreSession(other));
      EXPECT_FALSE(session_store->DeleteSession(other));
    }
    EXPECT_FALSE(session_store->DeleteUserSessions(name));
  }
  // The tree, keep's records included, must match the snapshot taken before the loop.
  EXPECT_EQ(testutil::Tree(dir.path()), before);
}

}  // namespace
}  // namespace kivoCloud
