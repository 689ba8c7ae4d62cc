// The key exchange and the API-key routes served in-process, driven by the client half.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "kivoCloud/api/api_keys.h"
#include "kivoCloud/api_keys/client.h"
#include "kivoCloud/api_keys/manager.h"
#include "kivoCloud/http_clients/http_clients.h"
#include "kivoCloud/tap/api.h"
#include "kivoCloud/tap/errors.h"
#include "platform/crypto/rsa.h"
#include "platform/encoding/base64.h"
#include "platform/http/server_test_util.h"
#include "platform/json/decode.h"
#include "testutil/temp_dir.h"

namespace kivoCloud {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Sessions = auth::authentication::authenticators::sessions::Authenticator;

// Serves the key routes, the challenge exchange and a session-checked probe from one local server,
// with every store kept as files in one temporary directory that tests can inspect or damage.
class ExchangeTest : public ::testing::Test {
 protected:
  ExchangeTest() {
    auto session_store = auth::authentication::authenticators::sessions::backends::NewFileBackend(
        dir_.str() + "/sessions");
    sessions_ = std::make_shared<Sessions>(*session_store, 5min);
    tap_backend_ = *tap::FileBackend::New(dir_.str() + "/tap");
    tap_ = std::make_shared<tap::Manager>(tap_backend_);
    // The key manager holds the session authenticator and the challenge manager; the first test
    // shows its updates and deletions reaching both, revoking sessions and stopping the exchange.
    keys_ = std::make_shared<api_keys::ApiKeyManager>(
        *api_keys::backends::FileBackend::New(dir_.str() + "/api_keys"), sessions_, tap_);
    router_ = mux::NewRouter();
    tap_api_ = std::make_unique<tap::APIV1>(tap_);
    // Challenge routes live under /tap, so the exchange is reached at /tap/v1/hand and
    // /tap/v1/shake, while the key routes sit at /v1/apikey.
    tap_api_->RegisterRoutes(router_->PathPrefix("/tap").Subrouter());
    key_api_ = std::make_unique<api::apiKeyV1>(keys_);
    key_api_->RegisterRoutes(*router_);
    // A restricted route that only a session opens.
    router_->HandleFunc("/whoami", [this](http::ResponseWriter& w, http::Request& r) {
      auto result = sessions_->Authenticate(r);
      // Answers 401 with the refusal text, or 200 with only the user name, which the tests compare
      // to the key id.
      w.WriteHeader(result.Ok ? 200 : 401);
      (void)w.Write(result.Ok ? result.User->Name : result.Err.Message());
    });
    server_ = std::make_unique<http::testing::TestServer>(
        [this](http::ResponseWriter& w, http::Request& r) { router_->ServeHTTP(w, r); });
    base_url_ = "http://127.0.0.1:" + std::to_string(server_->port());
  }

  // Sends one request and answers the response, adding Authorization only for a non-empty bearer;
  // a transport failure fails the test but returns an empty response so the test goes on.
  http::Response Call(const std::string& method, const std::string& path, std::string body = "",
                      const std::string& bearer = "") {
    auto req = http::NewClientRequest(context::Background(), method, base_url_ + path, body);
    if (!bearer.empty()) req->Header.Set("Authorization", "Bearer " + bearer);
    auto resp = client_.Do(*req);
    EXPECT_TRUE(resp) << resp.error().Message();
    return resp ? *resp : http::Response{};
  }
  // Answers the error text of a JSON reply: empty when the reply has no message field, and "<not
  // json>" when the body does not parse, which no expected message equals.
  std::string Message(const http::Response& resp) {
    auto doc = json::Decode(resp.Body);
    return doc ? json::GetString(*doc, "message").value_or("") : "<not json>";
  }
  // Creates key id and answers its private key text.
  std::string CreateKey(const std::string& id, const std::string& groups = R"(["dev"])") {
    // The lifetime is 3600 seconds, and groups is pasted in as raw JSON, so callers pass array
    // text such as ["ops"], not a plain name.
    auto resp =
        Call("POST", "/v1/apikey", R"({"id":")" + id + R"(","ttl":3600,"groups":)" + groups + "}");
    EXPECT_EQ(resp.StatusCode, 200) << resp.Body;
    auto doc = json::Decode(resp.Body);
    return doc ? json::GetString(*doc, "body").value_or("") : "";
  }
  // Builds the client half of the exchange for a base64 private key and its id, over a plain HTTP
  // client with default settings; on failure it records the error and answers null.
  std::shared_ptr<api_keys::APIKeysClient> ClientFor(const std::string& key,
                                                     const std::string& id) {
    auto plain = std::make_shared<http_clients::PlainHttpClient>(http::ClientConfig{});
    auto c = api_keys::NewAPIKeyClient(key, id, plain);
    EXPECT_TRUE(c) << c.error().Message();
    return c ? *c : nullptr;
  }

  // Declared first, so it is destroyed last, after the server and every store that writes beneath
  // it.
  testutil::TempDir dir_;
  std::shared_ptr<Sessions> sessions_;
  std::shared_ptr<tap::FileBackend> tap_backend_;
  std::shared_ptr<tap::Manager> tap_;
  std::shared_ptr<api_keys::ApiKeyManager> keys_;
  std::shared_ptr<mux::Router> router_;
  std::unique_ptr<tap::APIV1> tap_api_;
  std::unique_ptr<api::apiKeyV1> key_api_;
  // Declared after the router and both APIs, so it is destroyed before the router its handler
  // calls into.
  std::unique_ptr<http::testing::TestServer> server_;
  std::string base_url_;
  http::Client client_;
};

// A key's private key is exchanged for a session that opens /whoami; an update revokes that
// session, and deletion ends both the session and the exchange.
TEST_F(ExchangeTest, KeyHolderGetsASessionAndLosesItOnUpdateAndDelete) {
  std::string key = CreateKey("ci-runner");
  ASSERT_FALSE(key.empty());
  auto client = ClientFor(key, "ci-runner");
  auto token = client->GetAuthToken(false, base_url_);
  ASSERT_TRUE(token) << token.error().Message();
  auto me = Call("GET", "/whoami", "", *token);
  EXPECT_EQ(me.StatusCode, 200);
  EXPECT_EQ(me.Body, "ci-runner");
  EXPECT_EQ(*client->GetAuthToken(false, base_url_), *token);  // cached

  // An update (here: the group removed) revokes the sessions opened before it.
  ASSERT_EQ(Call("PUT", "/v1/apikey", R"({"id":"ci-runner","ttl":60})").StatusCode, 200);
  EXPECT_EQ(Call("GET", "/whoami", "", *token).StatusCode, 401);
  // Passing true makes the client exchange again rather than reuse its revoked token.
  auto fresh = client->GetAuthToken(true, base_url_);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(Call("GET", "/whoami", "", *fresh).Body, "ci-runner");

  // After the deletion neither the session nor the exchange works.
  ASSERT_EQ(Call("DELETE", "/v1/apikey", R"({"id":"ci-runner"})").StatusCode, 200);
  EXPECT_EQ(Call("GET", "/whoami", "", *fresh).StatusCode, 401);
  auto gone = client->GetAuthToken(true, base_url_);
  ASSERT_FALSE(gone);
  // The deleted key makes the exchange's own request fail, and the client's error carries the HTTP
  // status 400.
  EXPECT_NE(gone.error().Message().find("status 400"), std::string::npos) << gone.error().Message();
}

// The caller supplies the base64 PKIX public key, so the reply carries only status and an empty
// message, and the client exchanges with the base64 PKCS#1 private key it kept.
TEST_F(ExchangeTest, KeyWithTheCallersOwnPublicKey) {
  auto pair = crypto::RSAPrivateKey::Generate(2048);
  ASSERT_TRUE(pair);
  std::string pub = base64::StdEncode(pair->Public().MarshalPKIX());
  auto resp = Call("POST", "/v1/apikey", R"({"id":"own","ttl":60,"publicKey":")" + pub + R"("})");
  ASSERT_EQ(resp.StatusCode, 200) << resp.Body;
  EXPECT_EQ(resp.Body, "{\"status\":\"OK\",\"message\":\"\"}\n");
  auto token =
      ClientFor(base64::StdEncode(pair->MarshalPKCS1()), "own")->GetAuthToken(false, base_url_);
  ASSERT_TRUE(token) << token.error().Message();
  EXPECT_EQ(Call("GET", "/whoami", "", *token).Body, "own");
}

// Each hand call stores one more challenge file under tap/tokens/<id>, so two calls leave two
// pending challenges for the same key.
TEST_F(ExchangeTest, ChallengesServeOnceAndExpire) {
  CreateKey("k");
  auto hand = [&] { return Call("POST", "/tap/v1/hand", R"({"id":"k"})"); };
  auto h1 = hand(), h2 = hand();
  ASSERT_EQ(h1.StatusCode, 200);
  ASSERT_EQ(h2.StatusCode, 200);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_.str() + "/tap/tokens/k"), {}), 2);

  // Challenges are sealed for the key; open them as the client would.
  auto key = crypto::RSAPrivateKey::Generate(1024);  // the wrong key cannot open them
  ASSERT_FALSE(key->DecryptOAEP(*base64::StdDecode(h1.Body)));

  // The backend directly: one use each, and none after the lifetime.
  ASSERT_FALSE(tap_backend_->CreateToken("k", "secret", 1ms));
  // A second create with the same secret is refused even with a longer lifetime, so a pending
  // challenge cannot be extended.
  EXPECT_EQ(tap_backend_->CreateToken("k", "secret", 1min).Message(), "token already exists");
  std::this_thread::sleep_for(5ms);
  EXPECT_EQ(tap_backend_->ValidateToken("k", "secret"), false);
  EXPECT_EQ(tap_backend_->ValidateToken("k", "secret"), false);  // consumed even when late
  // The expired secret was used up by its check, so the same key accepts a new challenge, good for
  // exactly one check.
  ASSERT_FALSE(tap_backend_->CreateToken("k", "fresh", 1min));
  EXPECT_EQ(tap_backend_->ValidateToken("k", "fresh"), true);
  EXPECT_EQ(tap_backend_->ValidateToken("k", "fresh"), false);

  auto shake = Call("POST", "/tap/v1/shake", R"({"id":"k","secret":"fresh"})");
  // The shake route consults the same store, so the already used "fresh" is refused with 400.
  EXPECT_EQ(shake.StatusCode, 400);
  EXPECT_EQ(Message(shake), "token does not exist");
}

TEST_F(ExchangeTest, RequestErrors) {
  CreateKey("dup");
  ASSERT_TRUE(tap_->CreateNewKey("old", -1s));  // already expired
  struct Case {
    std::string method, path, body;
    int status;
    std::string message;
  };
  // Ids containing an underscore, or empty, are invalid; ttl 0 counts as missing; a past
  // valid_till is refused even next to a ttl; updating an unknown id is a 500; deleting one that
  // never existed succeeds.
  const Case cases[] = {
      {"POST", "/tap/v1/hand", R"({"id":"a_b"})", 400, "invalid ID: a_b"},
      {"POST", "/tap/v1/hand", R"({"id":""})", 400, "invalid ID: "},
      {"POST", "/tap/v1/hand", R"({"id":"no-such-key"})", 400, "TAP hand: no such key no-such-key"},
      {"POST", "/tap/v1/hand", R"({"id":"old"})", 400, "key expired"},
      {"POST", "/tap/v1/hand", "{", 400, ""},
      {"POST", "/v1/apikey", R"({"id":"dup","ttl":60})", 400, "API Key dup exists"},
      {"POST", "/v1/apikey", R"({"id":"x","ttl":0})", 400,
       "missing expiration time (either \"valid_till\" or \"ttl\" is required)"},
      {"POST", "/v1/apikey", R"({"id":"x","ttl":60,"valid_till":1})", 400,
       "invalid expiration timestamp: expiration time is in the past"},
      {"POST", "/v1/apikey", R"({"id":"x","ttl":60,"publicKey":"%%"})", 400,
       "failed decoding base64 public key input: illegal base64 data"},
      {"PUT", "/v1/apikey", R"({"id":"missing","ttl":60})", 500, "Internal server error"},
      {"GET", "/v1/apikey?id=a_b", "", 400, "invalid ID: a_b"},
      {"DELETE", "/v1/apikey", R"({"id":"never-was"})", 200, ""},
  };
  for (const auto& c : cases) {
    auto resp = Call(c.method, c.path, c.body);
    EXPECT_EQ(resp.StatusCode, c.status) << c.method << " " << c.path << " " << c.body;
    if (!c.message.empty()) {
      EXPECT_EQ(Message(resp), c.message) << c.body;
    }
  }
  EXPECT_EQ(Call("GET", "/v1/apikey?id=nobody").Body,
            "{\"status\":\"OK\",\"message\":\"\",\"body\":[]}\n");
  // Key listings carry Cache-Control: no-store, so no client or proxy keeps a copy.
  EXPECT_EQ(Call("GET", "/v1/apikey").Header.Get("Cache-Control"), "no-store");
}

// With both given, valid_till sets the expiration: a ttl of 5 seconds next to a valid_till two
// hours out leaves the key more than an hour to live.
TEST_F(ExchangeTest, ValidTillWinsAndVersionsArePruned) {
  auto until = std::chrono::system_clock::now() + 2h;
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(until.time_since_epoch()).count();
  ASSERT_EQ(
      Call("POST", "/v1/apikey", R"({"id":"v","ttl":5,"valid_till":)" + std::to_string(secs) + "}")
          .StatusCode,
      200);
  auto keys = keys_->GetAPIKeys("v");
  ASSERT_TRUE(keys);
  ASSERT_EQ(keys->size(), 1u);
  EXPECT_GT(keys->front().Expiration, std::chrono::system_clock::now() + 1h);

  // A create and three updates make four versions, yet each of the two directories ends with two
  // entries.
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(Call("PUT", "/v1/apikey", R"({"id":"v","ttl":60})").StatusCode, 200);
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_.str() + "/api_keys/v"), {}), 2);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_.str() + "/tap/v"), {}), 2);
  // The creation time survives updates.
  EXPECT_EQ(keys_->GetAPIKeys("v")->front().Created, keys->front().Created);
}

TEST_F(ExchangeTest, FarLifetimesStopAtTheClocksEnd) {
  // ttl in seconds, or valid_till in seconds since the epoch: 2300-01-01 and 9999-12-31.
  const std::string lifetimes[] = {R"("ttl":10000000000)", R"("valid_till":10413792000)",
                                   R"("valid_till":253402300799)"};
  // Each lifetime creates the key afresh, so the previous round's records are removed first, or
  // the create would answer that the key exists.
  for (const std::string& lifetime : lifetimes) {
    fs::remove_all(dir_.str() + "/api_keys/far");
    fs::remove_all(dir_.str() + "/tap/far");
    auto resp = Call("POST", "/v1/apikey", R"({"id":"far",)" + lifetime + "}");
    ASSERT_EQ(resp.StatusCode, 200) << lifetime << ": " << resp.Body;
    auto keys = keys_->GetAPIKeys("far");
    ASSERT_TRUE(keys && keys->size() == 1) << lifetime;
    // A lifetime beyond what the clock can hold is stored as the clock's largest time point rather
    // than refused.
    EXPECT_EQ(keys->front().Expiration, std::chrono::system_clock::time_point::max()) << lifetime;
    // The exchange accepts the key and opens a session with it.
    auto doc = json::Decode(resp.Body);
    std::string key = doc ? json::GetString(*doc, "body").value_or("") : "";
    auto token = ClientFor(key, "far")->GetAuthToken(false, base_url_);
    ASSERT_TRUE(token) << lifetime << ": " << token.error().Message();
    EXPECT_EQ(Call("GET", "/whoami", "", *token).Body, "far");
  }
  // A challenge whose lifetime passes the clock's end is still valid once.
  ASSERT_FALSE(tap_backend_->CreateToken("far", "long", std::chrono::nanoseconds::max()));
  EXPECT_TRUE(tap_backend_->ValidateToken("far", "long"));
}

// Removes a key's record while its exchange key remains, then completes a valid handshake: the
// missing user data is a server fault, not a client error.
TEST_F(ExchangeTest, ShakeForADeletedKeyIsAnInternalError) {
  std::string key = CreateKey("gone");
  auto hand = Call("POST", "/tap/v1/hand", R"({"id":"gone"})");
  auto pair = crypto::RSAPrivateKey::ParsePKCS1(*base64::StdDecode(key));
  auto challenge = pair->DecryptOAEP(*base64::StdDecode(hand.Body));
  ASSERT_TRUE(challenge);
  // The record goes, the key pair stays: the user data cannot be found.
  ASSERT_FALSE(keys_->GetAPIKeys("gone")->empty());
  fs::remove_all(dir_.str() + "/api_keys/gone");
  auto shake = Call("POST", "/tap/v1/shake", R"({"id":"gone","secret":")" + *challenge + R"("})");
  EXPECT_EQ(shake.StatusCode, 500);
  EXPECT_EQ(Message(shake), "Internal server error");
}

}  // namespace
}  // namespace kivoCloud
