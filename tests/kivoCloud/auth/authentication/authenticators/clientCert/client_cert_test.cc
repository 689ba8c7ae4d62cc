// Client certificates presented on a TLS connection, verified against the CA file's
// certificates.
#include "kivoCloud/auth/authentication/authenticators/clientCert/client_cert.h"

#include <gtest/gtest.h>

#include "platform/http/request.h"
#include "testutil/certs.h"

namespace {

namespace cc = kivoCloud::auth::authentication::authenticators::clientCert;

crypto::Certificate Parse(const testutil::TestCert& c) {
  return *crypto::Certificate::Parse(c.Der());
}

// Builds a request carrying TLS state whose peer chain holds the given DER strings, leaf first.
http::Request WithPeer(std::vector<std::string> chain) {
  http::Request r = http::NewRequest("GET", "/");
  auto tls = std::make_shared<http::ConnectionState>();
  tls->PeerCertificates = std::move(chain);
  r.TLS = tls;
  return r;
}

// The user is named after the leaf's common name, with groups taken from its subject.
TEST(ClientCert, NamesTheUserAfterAVerifiedLeaf) {
  testutil::TestCert root = testutil::MakeCert({.cn = "Root", .ca = true});
  testutil::TestCert inter = testutil::MakeCert({.cn = "Inter", .serial = 2, .ca = true}, &root);
  testutil::TestCert units =
      testutil::MakeCert({.cn = "alice", .o = {"org"}, .ou = {"dev", "ops"}, .serial = 3}, &inter);
  testutil::TestCert orgs = testutil::MakeCert({.cn = "bob", .o = {"org"}, .serial = 4}, &root);
  testutil::TestCert nameless = testutil::MakeCert({.o = {"org"}, .serial = 5}, &root);
  testutil::TestCert stranger_ca = testutil::MakeCert({.cn = "Stranger", .serial = 6, .ca = true});
  testutil::TestCert stranger = testutil::MakeCert({.cn = "eve", .serial = 7}, &stranger_ca);
  testutil::TestCert server =
      testutil::MakeCert({.cn = "srv", .serial = 8, .usage = "serverAuth"}, &root);

  // Only the root is trusted, so an intermediate must be presented by the peer after the leaf.
  auto a = cc::NewAuthenticator({Parse(root)});
  struct Case {
    const char* name;
    std::vector<std::string> chain;
    bool ok;
    bool err;
    std::string user;
    std::vector<std::string> groups;
  };
  // Organisational units become the groups when present, otherwise organisations do. A leaf
  // without a common name does not apply rather than being refused. A broken chain, a foreign CA,
  // a server-auth-only certificate and unparsable bytes are refused with an error.
  const Case cases[] = {
      {"units as groups", {units.Der(), inter.Der()}, true, false, "alice", {"dev", "ops"}},
      {"organisations without units", {orgs.Der()}, true, false, "bob", {"org"}},
      {"no common name", {nameless.Der()}, false, false, "", {}},
      {"intermediate not presented", {units.Der()}, false, true, "", {}},
      {"other CA", {stranger.Der(), stranger_ca.Der()}, false, true, "", {}},
      {"server certificate", {server.Der()}, false, true, "", {}},
      {"garbage", {"garbage"}, false, true, "", {}},
  };
  for (const Case& c : cases) {
    http::Request r = WithPeer(c.chain);
    auto result = a->Authenticate(r);
    EXPECT_EQ(result.Ok, c.ok) << c.name;
    EXPECT_EQ(static_cast<bool>(result.Err), c.err) << c.name << ": " << result.Err.Message();
    // Name and groups are checked only for accepted chains.
    if (!c.ok) continue;
    EXPECT_EQ(result.User->Name, c.user) << c.name;
    EXPECT_EQ(result.User->Groups, c.groups) << c.name;
  }

  // Without TLS state, or with an empty peer chain, the authenticator neither succeeds nor reports
  // an error.
  http::Request plain = http::NewRequest("GET", "/");
  EXPECT_FALSE(a->Authenticate(plain).Ok);
  EXPECT_FALSE(a->Authenticate(plain).Err) << "no TLS: does not apply";
  http::Request none = WithPeer({});
  EXPECT_FALSE(a->Authenticate(none).Err) << "no certificate: does not apply";
}

}  // namespace
