/*
 * Tests how the HTTP clients attach credentials. Peer is a local server that records each
 * request's method, auth headers and body, and answers 401 a set number of times before answering
 * 200. FakeTokens hands out numbered tokens and records, for every call, whether a fresh token was
 * forced and which URL it was for. The tests cover the API-key client's one retry on 401, the
 * single send of a large body, an existing Authorization header, a missing token exchange, the
 * root-token client acting for the caller with a time limit, and rejected API keys.
 */
#include "kivoCloud/http_clients/http_clients.h"

#include <gtest/gtest.h>

#include <mutex>

#include "kivoCloud/auth/user.h"
#include "kivoCloud/tap/errors.h"
#include "platform/http/server_test_util.h"

namespace kivoCloud::http_clients {
namespace {

using namespace std::chrono_literals;

// The first call of the process: nothing was stored, so the agent has no client, now or later.
TEST(LogAgentClient, AbsentWithoutAStoredConfiguration) {
  // The result stays null even after a configuration is stored. Because of the note above, this
  // only holds as the first such call in the process.
  EXPECT_EQ(GetLogAgentClient(), nullptr);
  SetClientConfiguration(KivoHTTPClientConfig{});
  EXPECT_EQ(GetLogAgentClient(), nullptr);
  ASSERT_TRUE(GetClientConfiguration());
}

// What the server saw: one entry per request.
struct Seen {
  std::string method, authorization, body, user, group;
};

// Answers 401 to the first `refusals` requests, then 200; /slow takes two seconds.
class Peer {
 public:
  Peer()
      : server_([this](http::ResponseWriter& w, http::Request& r) {
          auto body = http::ReadAll(*r.Body);
          std::lock_guard lock(mu_);
          seen_.push_back({r.Method, r.Header.Get("Authorization"), body.value_or("?"),
                           r.Header.Get("X-Auth-User"), r.Header.Get("X-Auth-Group")});
          if (r.URL.Path == "/slow") std::this_thread::sleep_for(2s);
          w.WriteHeader(refusals_ > 0 ? 401 : 200);
          if (refusals_ > 0) --refusals_;
        }) {}
  std::string Url(std::string_view path = "/x") {
    return "http://127.0.0.1:" + std::to_string(server_.port()) + std::string(path);
  }
  std::vector<Seen> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  void Refuse(int n) {
    std::lock_guard lock(mu_);
    refusals_ = n;
  }

 private:
  std::mutex mu_;
  std::vector<Seen> seen_;
  int refusals_ = 0;
  // server_ is declared last, so it is destroyed first and its handler stops before mu_, seen_ and
  // refusals_ go away.
  http::testing::TestServer server_;
};

// Tokens "t1", "t2", ... and whether each was forced.
class FakeTokens : public TokenSource {
 public:
  // A token's number is the count of calls so far, so the first call gives "t1" and the second
  // "t2". A call is recorded even when no token is available.
  errors::Result<std::string> GetAuthToken(bool force, const std::string& url) override {
    urls.push_back(url);
    forced.push_back(force);
    if (unavailable) return std::unexpected(errors::Make<tap::UakTapUnavailable>("no hand here"));
    return "t" + std::to_string(forced.size());
  }
  std::vector<bool> forced;
  std::vector<std::string> urls;
  bool unavailable = false;
};

class ApiKeyClientTest : public ::testing::Test {
 protected:
  std::shared_ptr<PlainHttpClient> plain_ = std::make_shared<PlainHttpClient>(http::ClientConfig{});
  std::shared_ptr<FakeTokens> tokens_ = std::make_shared<FakeTokens>();
  ApiKeyHttpClient client_{plain_, tokens_};
  Peer peer_;
};

// The first try uses t1 without forcing. After the 401, the client forces a new token, t2, and
// sends the same 100-byte body again. Tokens are requested for the server's base URL, without the
// path.
TEST_F(ApiKeyClientTest, SmallRequestRetriedOnceWithAFreshTokenAndTheSameBody) {
  peer_.Refuse(1);
  std::string body(100, 'b');
  auto resp = client_.Post(peer_.Url(), "text/plain", body);
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->StatusCode, 200);
  auto seen = peer_.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].authorization, "Bearer t1");
  EXPECT_EQ(seen[1].authorization, "Bearer t2");
  EXPECT_EQ(seen[0].body, body);
  EXPECT_EQ(seen[1].body, body);
  EXPECT_EQ(tokens_->forced, (std::vector<bool>{false, true}));
  EXPECT_EQ(tokens_->urls[0], peer_.Url(""));
}

TEST_F(ApiKeyClientTest, TwoRefusalsEndTheCall) {
  peer_.Refuse(2);
  auto resp = client_.Get(peer_.Url());
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error().Message(), "exceeded 2 authentication retries");
}

// With a 200,000-byte body the client forces a fresh token up front and sends once. It returns the
// 401 as a response, not as an error.
TEST_F(ApiKeyClientTest, LargeRequestSentOnceWithAForcedToken) {
  peer_.Refuse(1);
  auto resp = client_.Post(peer_.Url(), "application/octet-stream", std::string(200000, 'x'));
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->StatusCode, 401);  // no retry: the body cannot be sent twice
  ASSERT_EQ(peer_.seen().size(), 1u);
  EXPECT_EQ(peer_.seen()[0].body.size(), 200000u);
  EXPECT_EQ(tokens_->forced, (std::vector<bool>{true}));
}

// An Authorization header already on the request is kept, and no token is asked for. When no token
// is available, the request still goes out, with no credentials.
TEST_F(ApiKeyClientTest, ExistingAuthorizationAndMissingExchange) {
  auto req = http::NewClientRequest(context::Background(), "GET", peer_.Url());
  req->Header.Set("Authorization", "Basic abc");
  ASSERT_TRUE(client_.Do(*req));
  EXPECT_EQ(peer_.seen().back().authorization, "Basic abc");
  EXPECT_TRUE(tokens_->forced.empty());

  tokens_->unavailable = true;
  ASSERT_TRUE(client_.Get(peer_.Url()));
  EXPECT_EQ(peer_.seen().back().authorization, "");
}

// The root-token client sends Basic credentials for "root" with the configured token. It passes
// the context's user as X-Auth-User and the user's groups, joined with commas, as X-Auth-Group.
// The 300 ms limit makes the 2-second /slow request fail with TimeoutError.
TEST(Clients, RootTokenActsForTheCallerAndTheTimeLimitHolds) {
  Peer peer;
  KivoHTTPClientConfig config;
  config.UseRootTokenAuthentication = true;
  config.RootToken = "secret-token";
  config.RequestTimeout = 300ms;
  auto client = GetClient(config);
  ASSERT_NE(client, nullptr);

  auto req = http::NewClientRequest(
      auth::ContextWithUser(context::Background(), auth::User("alice", {"dev", "ops"})), "GET",
      peer.Url());
  ASSERT_TRUE(client->Do(*req));
  http::Request expected;
  expected.SetBasicAuth("root", "secret-token");
  Seen seen = peer.seen().back();
  EXPECT_EQ(seen.authorization, expected.Header.Get("Authorization"));
  EXPECT_EQ(seen.user, "alice");
  EXPECT_EQ(seen.group, "dev,ops");

  auto slow = client->Get(peer.Url("/slow"));
  ASSERT_FALSE(slow);
  EXPECT_NE(errors::As<http::TimeoutError>(slow.error()), nullptr);

  // Without authentication settings the client sends no credentials.
  ASSERT_TRUE(GetClient(KivoHTTPClientConfig{})->Get(peer.Url()));
  EXPECT_EQ(peer.seen().back().authorization, "");
}

// A key string that is not base64 makes GetClient return null. One that decodes but is not a
// private key makes NewApiKeyHttpClient fail with the shown prefix.
TEST(Clients, ApiKeyClientNeedsAUsableKey) {
  KivoHTTPClientConfig config;
  config.UseAPIKeyAuthentication = true;
  config.APIKeyId = "k";
  config.APIKeyString = "not base64!";
  EXPECT_EQ(GetClient(config), nullptr);
  auto direct = NewApiKeyHttpClient("k", "bm90IGEga2V5", nullptr);
  ASSERT_FALSE(direct);
  EXPECT_TRUE(direct.error().Message().starts_with(
      "API Key Client cannot be initialized: failed converting to private key: "))
      << direct.error().Message();
}

}  // namespace
}  // namespace kivoCloud::http_clients
