/*
 * Tests the session authenticator over its file store. Create issues a token and session id for a
 * user, and a client sends them with the user name as a Bearer payload made by EncodeAuthPayload.
 * Authenticate finds the session by user and id, checks the token against the stored hash and
 * checks expiry. Sessions live as files at <base>/<user>/<session id>, so tests read, break or
 * remove them directly to check restarts, cleaning, revocation and the in-memory cache.
 */
#include "kivoCloud/auth/authentication/authenticators/sessions/sessions.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/encoding/base64.h"
#include "platform/http/request.h"
#include "platform/http/url.h"
#include "platform/json/decode.h"
#include "platform/timefmt/timefmt.h"
#include "testutil/temp_dir.h"

namespace kivoCloud::auth::authentication::authenticators::sessions {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class SessionsTest : public ::testing::Test {
 protected:
  // Each call opens a new file backend on the same directory, so a second authenticator sees only
  // what was written to disk, as after a restart.
  std::shared_ptr<Authenticator> Make(std::chrono::nanoseconds ttl) {
    return std::make_shared<Authenticator>(*backends::NewFileBackend(base_), ttl);
  }
  static http::Request WithAuthorization(const std::string& value) {
    http::Request r = http::NewRequest("GET", "/registry/vm");
    if (!value.empty()) r.Header.Set("Authorization", value);
    return r;
  }
  static std::string Bearer(const std::string& user, const std::string& token,
                            const std::string& id) {
    return "Bearer " + EncodeAuthPayload(types::AuthPayload{user, token, id});
  }
  // Answers the refusal text, or "<no error>" when the request was turned down without one.
  static std::string Failure(const Authenticator& a, const http::Request& r) {
    auto result = a.Authenticate(r);
    EXPECT_FALSE(result.Ok);
    return result.Err ? result.Err.Message() : "<no error>";
  }

  testutil::TempDir dir_;
  // Initialised from dir_, so it must stay declared after it.
  std::string base_ = dir_.str() + "/sessions";
};

TEST_F(SessionsTest, AuthenticatesTheSessionItOpened) {
  auto sessions = Make(5min);
  auto before = std::chrono::system_clock::now();
  auto created = sessions->Create(User("key-1", {"dev", "ops"}));
  ASSERT_TRUE(created) << created.error().Message();
  EXPECT_EQ(created->Token.size(), 54u);

  auto result = sessions->Authenticate(
      WithAuthorization(Bearer("key-1", created->Token, created->SessionId)));
  ASSERT_TRUE(result.Ok) << result.Err.Message();
  EXPECT_EQ(result.User->Name, "key-1");
  EXPECT_EQ(result.User->Groups, (std::vector<std::string>{"dev", "ops"}));
  // Groups dev and ops do not make a super user.
  EXPECT_FALSE(result.User->IsSuperUser());

  // The file holds the hash, never the token, and the expiration is creation plus the TTL.
  std::ifstream in(base_ + "/key-1/" + created->SessionId);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text.find(created->Token), std::string::npos);
  auto doc = json::Decode(text);
  ASSERT_TRUE(doc);
  auto expiration = timefmt::Parse((*doc)["Expiration"].get<std::string>());
  ASSERT_TRUE(expiration);
  // The stored expiration lies between the times before and after Create, each plus five minutes.
  EXPECT_GE(*expiration, before + 5min);
  EXPECT_LE(*expiration, std::chrono::system_clock::now() + 5min);

  // A fresh authenticator (a restart) finds the session in the store.
  EXPECT_TRUE(
      Make(5min)
          ->Authenticate(WithAuthorization(Bearer("key-1", created->Token, created->SessionId)))
          .Ok);
}

TEST_F(SessionsTest, RefusalsNameTheReason) {
  auto sessions = Make(5min);
  auto created = sessions->Create(User("key-1", {}));
  ASSERT_TRUE(created);
  std::string token = EncodeAuthPayload({"key-1", created->Token, created->SessionId});
  struct Case {
    std::string header, want;
  };
  // The scheme must be written exactly as Bearer; a user name with .. finds nothing instead of
  // reaching another directory; a bad percent escape surfaces the unescaping error.
  const Case cases[] = {
      {"", "invalid auth payload"},
      {"bearer " + token, "invalid auth payload"},
      {"Basic abc", "invalid auth payload"},
      {Bearer("key-1", created->Token, "never-issued"), "session does not exist"},
      {Bearer("key-1", "wrong", created->SessionId), "invalid session token"},
      {Bearer("../key-1", created->Token, created->SessionId), "session does not exist"},
      {"Bearer %zz", R"(invalid URL escape "%zz")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Failure(*sessions, WithAuthorization(c.header)), c.want) << c.header;
  }
}

TEST_F(SessionsTest, TokensWorkPlainAndPercentEncoded) {
  auto sessions = Make(5min);
  // "~~~" is "fn5+" in base64: some alignment of a user name of "~" puts a "+" in the token.
  for (std::string user = "~"; user.size() < 6; user += "~") {
    auto created = sessions->Create(User(user, {}));
    ASSERT_TRUE(created);
    std::string token = EncodeAuthPayload({user, created->Token, created->SessionId});
    // Users whose token has no + are skipped; the first that has one is tried and ends the test.
    if (token.find('+') == std::string::npos) continue;
    EXPECT_TRUE(sessions->Authenticate(WithAuthorization("Bearer " + token)).Ok);
    // The percent-encoded form turns + into %2B and must be unescaped back to the same token.
    EXPECT_TRUE(sessions->Authenticate(WithAuthorization("Bearer " + http::QueryEscape(token))).Ok);
    return;
  }
  FAIL() << "no token with a plus sign";
}

TEST_F(SessionsTest, ExpiredSessionsAreRefusedAndRemoved) {
  // A 1ms lifetime lets the session expire after a short sleep.
  auto sessions = Make(1ms);
  auto created = sessions->Create(User("key-1", {}));
  ASSERT_TRUE(created);
  std::this_thread::sleep_for(5ms);  // past the expiry
  EXPECT_EQ(
      Failure(*sessions, WithAuthorization(Bearer("key-1", created->Token, created->SessionId))),
      "session expired");
  // Refusing an expired session also deletes its file.
  EXPECT_FALSE(fs::exists(base_ + "/key-1/" + created->SessionId));

  auto other = sessions->Create(User("key-2", {}));
  ASSERT_TRUE(other);
  std::this_thread::sleep_for(5ms);
  // The cleaner skips what it cannot read and removes what expired.
  fs::create_directories(base_ + "/key-3");
  std::ofstream(base_ + "/key-3/broken") << "{not json";
  // The unreadable file does not make the cleaning fail.
  EXPECT_FALSE(sessions->CleanExpiredSessions());
  EXPECT_FALSE(fs::exists(base_ + "/key-2/" + other->SessionId));
  EXPECT_TRUE(fs::exists(base_ + "/key-3/broken"));
  // The broken file is not a session: looking it up finds nothing.
  EXPECT_EQ(Failure(*sessions, WithAuthorization(Bearer("key-3", "t", "broken"))),
            "session does not exist");
}

TEST_F(SessionsTest, LifetimesPastTheClocksEndLastUntilIt) {
  // 2,500,000 hours is about 285 years, and the second value is the largest nanosecond count; both
  // sessions must be valid now and survive a cleaning and a reload.
  for (std::chrono::nanoseconds ttl :
       {std::chrono::nanoseconds(std::chrono::hours(2'500'000)), std::chrono::nanoseconds::max()}) {
    auto sessions = Make(ttl);
    auto created = sessions->Create(User("far", {}));
    ASSERT_TRUE(created);
    std::string bearer = Bearer("far", created->Token, created->SessionId);
    EXPECT_TRUE(sessions->Authenticate(WithAuthorization(bearer)).Ok) << ttl.count();
    // Read back from the store by a fresh authenticator, and kept by the cleaner.
    EXPECT_FALSE(sessions->CleanExpiredSessions());
    EXPECT_TRUE(Make(5min)->Authenticate(WithAuthorization(bearer)).Ok) << ttl.count();
  }
}

TEST_F(SessionsTest, RevokingOneUserLeavesOthers) {
  auto sessions = Make(5min);
  auto one = sessions->Create(User("key-1", {}));
  auto ten = sessions->Create(User("key-10", {}));
  // key-10 begins with key-1, so revoking key-1 must not match it by prefix.
  ASSERT_TRUE(one && ten);
  ASSERT_FALSE(sessions->RevokeAllByUser("key-1"));
  EXPECT_EQ(Failure(*sessions, WithAuthorization(Bearer("key-1", one->Token, one->SessionId))),
            "session does not exist");
  // Revocation removes the user's whole directory.
  EXPECT_FALSE(fs::exists(base_ + "/key-1"));
  // key-10's session is still served from the cache, without its file.
  fs::remove(base_ + "/key-10/" + ten->SessionId);
  EXPECT_TRUE(
      sessions->Authenticate(WithAuthorization(Bearer("key-10", ten->Token, ten->SessionId))).Ok);
}

}  // namespace
}  // namespace kivoCloud::auth::authentication::authenticators::sessions
