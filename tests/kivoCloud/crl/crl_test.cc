// Loading a revocation list and refusing peers whose leaf or intermediate it lists.
#include "kivoCloud/crl/crl.h"

#include <gtest/gtest.h>

#include "testutil/certs.h"

namespace {

namespace crl = kivoCloud::crl;

// A three-level chain: Root (serial 1) signs Inter (serial 2), which signs the leaf alice (serial
// 0x30).
class CRL : public ::testing::Test {
 protected:
  testutil::TestCert root = testutil::MakeCert({.cn = "Root", .serial = 1, .ca = true});
  testutil::TestCert inter = testutil::MakeCert({.cn = "Inter", .serial = 2, .ca = true}, &root);
  testutil::TestCert leaf = testutil::MakeCert({.cn = "alice", .serial = 0x30}, &inter);
};

TEST_F(CRL, RefusesListsItCannotTrust) {
  testutil::TestCert other = testutil::MakeCert({.cn = "Other", .serial = 9, .ca = true});
  const std::string good = testutil::MakeCRL(root, {});
  const std::string block = "-----BEGIN X509 CRL-----\naGVsbG8=\n-----END X509 CRL-----\n";
  struct Case {
    const char* name;
    std::string list;
    std::string ca;
    std::string want;  // the start of the message
  };
  // Each case compares only the start of the message. "no signer" offers CA blocks that do not
  // include the list's signer, Inter. "junk after the CA blocks" fails on the text that follows a
  // valid block.
  const Case cases[] = {
      {"no PEM", "nothing", root.Pem(), "certificate revocation list: failed to decode PEM"},
      {"two blocks", good + good, root.Pem(),
       "certificate revocation list: multiple blocks in PEM"},
      {"not a list", block, root.Pem(), "certificate revocation list: failed to parse: "},
      {"expired", testutil::MakeCRL(root, {}, -60), root.Pem(),
       "certificate revocation list: expired"},
      {"no signer", good, other.Pem() + inter.Pem(), "signing certificate: not found"},
      {"bad CA block", good,
       other.Pem() + "-----BEGIN CERTIFICATE-----\naGVsbG8=\n-----END CERTIFICATE-----\n",
       "signing certificate: failed to parse CA certificate: block 1: "},
      {"junk after the CA blocks", good, other.Pem() + "junk",
       "signing certificate: failed to decode CA PEM"},
  };
  for (const Case& c : cases) {
    auto handler = crl::NewCRLHandler(c.list, c.ca);
    ASSERT_FALSE(handler) << c.name;
    EXPECT_EQ(handler.error().Message().substr(0, c.want.size()), c.want)
        << c.name << ": " << handler.error().Message();
  }
  auto expired = crl::NewCRLHandler(testutil::MakeCRL(root, {}, -60), root.Pem());
  // Besides its message, the expiry error matches ErrExpired through errors::Is.
  EXPECT_TRUE(errors::Is(expired.error(), crl::ErrExpired));
}

TEST_F(CRL, RefusesAPeerWhoseLeafOrIntermediateIsListed) {
  struct Case {
    const char* name;
    std::vector<long> revoked;
    bool refused;
  };
  const Case cases[] = {
      {"nothing listed", {0x99}, false},
      {"leaf listed", {0x30}, true},
      {"intermediate listed", {2}, true},
  };
  for (const Case& c : cases) {
    ::testing::internal::CaptureStderr();
    // The signer is found among several CA blocks, in file order.
    auto handler =
        crl::NewCRLHandler(testutil::MakeCRL(inter, c.revoked), root.Pem() + inter.Pem());
    std::string log = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(handler) << c.name << ": " << handler.error().Message();
    EXPECT_NE(log.find("Loaded certificate revocation list:\nNumber: 7\nIssue date: "),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("\nCA Issuer: CN=Root\n"), std::string::npos) << log;
    EXPECT_NE(log.find("\nCA Serial Number: 02\n"), std::string::npos) << log;
    // The handler gets the peer chain as DER, leaf first. Either the leaf's serial or the
    // intermediate's serial appearing on the list is enough to refuse the peer.
    errors::Error err = (*handler)({leaf.Der(), inter.Der()}, {});
    EXPECT_EQ(static_cast<bool>(err), c.refused) << c.name;
    if (!c.refused) continue;
    EXPECT_TRUE(errors::Is(err, crl::ErrPeerCertificateRevoked));
    EXPECT_EQ(err.Message().rfind("peer certificate revoked: serial ", 0), 0u) << err.Message();
  }
  auto handler = crl::NewCRLHandler(testutil::MakeCRL(inter, {0x30}), inter.Pem());
  ASSERT_TRUE(handler);
  // The first 74 characters cover the serial in hex, the issuer and the subject, each followed by
  // "; ".
  EXPECT_EQ((*handler)({leaf.Der()}, {}).Message().substr(0, 74),
            "peer certificate revoked: serial 30; issuer: CN=Inter; subject: CN=alice; ");
  // Input that does not parse as a certificate fails with ErrParsePeerCertificate rather than
  // being judged against the list.
  EXPECT_TRUE(errors::Is((*handler)({"garbage"}, {}), crl::ErrParsePeerCertificate));
}

}  // namespace
