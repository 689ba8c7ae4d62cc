/*
 * Tests the HTTPS server built from a TLSConfig, checking how its context is built and rejected,
 * how client certificates are checked, which version gets negotiated, how files are sent, and how
 * a stalled handshake is timed out. The fixture makes one certificate set per test. Start turns a
 * config into a server context and runs a TestServer whose handler echoes the connection's TLS
 * version, ALPN protocol, peer-certificate count and request body length. Post then drives a real
 * http::Client against it, with or without a client certificate.
 */
#include "platform/http/tls.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "platform/http/client.h"
#include "platform/http/server_test_util.h"
#include "testutil/certs.h"
#include "testutil/temp_dir.h"

namespace http {
namespace {

// A server answering with what it saw of the connection: "version protocol peer-cert-count".
class TLSServerTest : public ::testing::Test {
 protected:
  TLSServerTest() {
    ca_ = testutil::MakeCert({.cn = "test ca", .ca = true});
    server_cert_ =
        testutil::MakeCert({.cn = "127.0.0.1", .serial = 2, .usage = "serverAuth"}, &ca_);
    client_ = testutil::MakeCert({.cn = "client", .serial = 3}, &ca_);
    stranger_ca_ = testutil::MakeCert({.cn = "other ca", .serial = 4, .ca = true});
    stranger_ = testutil::MakeCert({.cn = "stranger", .serial = 5}, &stranger_ca_);
  }

  TLSConfig BaseConfig() {
    TLSConfig c;
    // The leaf comes first and its issuing CA follows, so the server sends the whole chain.
    c.CertPEM = server_cert_.Pem() + ca_.Pem();
    c.KeyPEM = server_cert_.KeyPem();
    // Client certificates are optional but checked when present: Post(nullptr) succeeds and
    // reports 0 certificates, while the stranger's fails the handshake.
    c.VerifyClientsIfGiven = true;
    c.ClientCAsPEM = ca_.Pem();
    return c;
  }

  void Start(const TLSConfig& config, ServerOptions options = {}) {
    auto ctx = NewServerTLSContext(config);
    ASSERT_TRUE(ctx) << ctx.error().Message();
    options.TLS = *ctx;
    server_ = std::make_unique<testing::TestServer>(
        [](ResponseWriter& w, Request& r) {
          // A plain connection yields "plain"; over TLS, "TLSv1.3 http/1.1 1" means version,
          // protocol, and one peer certificate.
          std::string seen = r.TLS ? r.TLS->Version + " " + r.TLS->NegotiatedProtocol + " " +
                                         std::to_string(r.TLS->PeerCertificates.size())
                                   : "plain";
          auto body = ReadAll(*r.Body);
          // The last number is the body length, so the default body "x" gives "... 1".
          w.Write(seen + " " + std::to_string(body ? body->size() : 0));
        },
        options);
  }

  // Sends a POST of body over HTTPS, presenting cert when given.
  errors::Result<Response> Post(const testutil::TestCert* cert, std::string body = "x") {
    ClientConfig config;
    config.TLS.InsecureSkipVerify = true;  // the server's side is under test
    if (cert) {
      config.TLS.CertPEM = cert->Pem();
      config.TLS.KeyPEM = cert->KeyPem();
    }
    http::Client client(config);
    auto req = NewClientRequest(context::Background(), "POST",
                                "https://127.0.0.1:" + std::to_string(server_->port()) + "/",
                                std::move(body));
    return client.Do(*req);
  }

  testutil::TestCert ca_, server_cert_, client_, stranger_ca_, stranger_;
  std::unique_ptr<testing::TestServer> server_;
};

// 5 << 20 is 5242880 bytes, which is the figure the last EXPECT looks for.
TEST_F(TLSServerTest, ClientCertificatesAreVerifiedWhenGiven) {
  Start(BaseConfig());
  auto with = Post(&client_);
  ASSERT_TRUE(with) << with.error().Message();
  EXPECT_EQ(with->Body, "TLSv1.3 http/1.1 1 1");
  auto without = Post(nullptr);
  ASSERT_TRUE(without) << without.error().Message();
  EXPECT_EQ(without->Body, "TLSv1.3 http/1.1 0 1") << "no certificate, none reported";
  EXPECT_FALSE(Post(&stranger_)) << "a certificate of another CA fails the handshake";

  // A large body crosses many records.
  auto big = Post(&client_, std::string(5 << 20, 'b'));
  ASSERT_TRUE(big);
  EXPECT_EQ(big->Body, "TLSv1.3 http/1.1 1 5242880");
}

TEST_F(TLSServerTest, ThePeerCheckSeesThePresentedChain) {
  TLSConfig config = BaseConfig();
  std::vector<size_t> seen;
  // The hook gets the raw certificates the client presented. Both clients send only their leaf, so
  // it records 1 twice. It accepts only client_'s DER, so the second Post fails even though its
  // certificate chains to ca_.
  config.VerifyPeer = [&](const std::vector<std::string>& raw) {
    seen.push_back(raw.size());
    return raw[0] == client_.Der() ? errors::Error() : errors::New("revoked");
  };
  Start(config);
  EXPECT_TRUE(Post(&client_));
  testutil::TestCert other = testutil::MakeCert({.cn = "revoked", .serial = 9}, &ca_);
  EXPECT_FALSE(Post(&other));
  EXPECT_EQ(seen, (std::vector<size_t>{1, 1}));
}

TEST_F(TLSServerTest, VersionsAndSuitesAsConfigured) {
  TLSConfig config = BaseConfig();
  // Capping the version with this value makes the handshake negotiate TLSv1.2, as the expected
  // body shows, so the listed suite applies.
  config.MaxVersion = 0x0303;
  config.CipherSuites = {0xC02C};  // ECDHE-ECDSA-AES256-GCM-SHA384
  Start(config);
  auto r = Post(nullptr);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Body, "TLSv1.2 http/1.1 0 1");

  TLSConfig bad = BaseConfig();
  bad.CipherSuites = {0xFFFF};
  // An unknown suite number makes context creation fail. A key that belongs to another certificate
  // fails with the exact message below.
  EXPECT_FALSE(NewServerTLSContext(bad));
  TLSConfig mismatched = BaseConfig();
  mismatched.KeyPEM = client_.KeyPem();
  EXPECT_EQ(NewServerTLSContext(mismatched).error().Message(),
            "tls: private key does not match public key");
  EXPECT_EQ(CipherSuiteName(0x1301), "TLS_AES_128_GCM_SHA256");
  EXPECT_EQ(CipherSuiteName(0xC02F), "ECDHE-RSA-AES128-GCM-SHA256");
}

// A handshake that never finishes holds its connection only as long as a slow header.
// A file sent over TLS passes through the shared copy buffers; its bytes arrive whole and in
// order, from the offset asked.
TEST_F(TLSServerTest, FilesGoOutWhole) {
  testutil::TempDir tmp("tls-file");
  auto path = (tmp.path() / "file").string();
  std::string data((3 << 20) + 12345, '\0');
  // The pattern repeats every 251 bytes, which is odd and so not a power of two. A chunk that was
  // dropped, duplicated or sent at a shifted offset therefore changes the bytes compared.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 131) % 251);
  std::ofstream(path, std::ios::binary) << data;
  auto ctx = NewServerTLSContext(BaseConfig());
  ASSERT_TRUE(ctx) << ctx.error().Message();
  ServerOptions options;
  options.TLS = *ctx;
  constexpr int64_t kOffset = 1000;
  server_ = std::make_unique<testing::TestServer>(
      [&](ResponseWriter& w, Request&) {
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        w.Header().Set("Content-Length", std::to_string(data.size() - kOffset));
        // Sends from offset 1000 to the end: (3 << 20) + 12345 = 3158073 bytes in the file, minus
        // 1000, gives 3157073 bytes, which matches the Content-Length set above.
        auto sent = w.SendFile(fd, kOffset, static_cast<int64_t>(data.size()) - kOffset);
        ::close(fd);
        EXPECT_TRUE(sent) << sent.error().Message();
      },
      options);
  ClientConfig config;
  config.TLS.InsecureSkipVerify = true;
  http::Client client(config);
  auto req = NewClientRequest(context::Background(), "GET",
                              "https://127.0.0.1:" + std::to_string(server_->port()) + "/", "");
  auto res = client.Do(*req);
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(res->StatusCode, 200);
  EXPECT_TRUE(res->Body == data.substr(kOffset)) << res->Body.size() << " bytes";
}

TEST_F(TLSServerTest, AnUnfinishedHandshakeIsClosedByTheHeaderLimit) {
  ServerOptions options;
  // The header limit is short and the idle limit is an hour, so only the header limit can end a
  // connection that stalls inside the TLS handshake.
  options.HeaderTimeout = std::chrono::milliseconds(200);
  options.IdleTimeout = std::chrono::hours(1);
  Start(BaseConfig(), options);
  testing::Client partial(server_->port());
  partial.SendRaw(std::string("\x16\x03\x01\x02\x00\x01", 6));  // a ClientHello's first bytes
  // The read ends once the server closes its side; with only the idle limit it would block.
  EXPECT_EQ(partial.ReadToEnd(), "");
}

}  // namespace
}  // namespace http
