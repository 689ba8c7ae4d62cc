/*
 * Checks how TLS client settings are built from certificate file paths. The CA file's certificates
 * join the roots, the client certificate and key are read as a pair, and the skip-verification
 * flag is carried over. Unreadable roots, missing files and mismatched keys are refused with
 * messages naming the cause.
 */
#include "kivoCloud/appUtils/tls_client.h"

#include <gtest/gtest.h>

#include <fstream>

#include "testutil/certs.h"
#include "testutil/temp_dir.h"

namespace kivoCloud::appUtils {
namespace {

TEST(TLSClientConfiguration, ReadsRootsAndTheClientPairOnce) {
  testutil::TempDir dir;
  auto path = [&](const char* name) { return dir.str() + "/" + name; };
  testutil::TestCert ca = testutil::MakeCert({.cn = "ca", .ca = true});
  testutil::TestCert leaf = testutil::MakeCert({.cn = "svc", .serial = 2}, &ca);
  testutil::TestCert other = testutil::MakeCert({.cn = "other", .serial = 3}, &ca);
  std::ofstream(path("ca.pem")) << ca.Pem();
  std::ofstream(path("cert.pem")) << leaf.Pem();
  std::ofstream(path("key.pem")) << leaf.KeyPem();
  std::ofstream(path("other-key.pem")) << other.KeyPem();
  std::ofstream(path("empty.pem")) << "no certificate here\n";

  cent_common::TLSCerts certs;
  certs.CACert = path("ca.pem");
  certs.ClientCert = path("cert.pem");
  certs.ClientCertKey = path("key.pem");
  certs.SkipTLSVerification = true;
  auto config = TLSClientConfiguration(certs);
  ASSERT_TRUE(config) << config.error().Message();
  // Only containment is checked, so the roots text may hold more than the CA file.
  EXPECT_NE(config->RootCAsPEM.find(ca.Pem()), std::string::npos);
  EXPECT_EQ(config->CertPEM, leaf.Pem());
  EXPECT_TRUE(config->InsecureSkipVerify);

  // Nothing configured: the system's roots alone, no client certificate.
  auto plain = TLSClientConfiguration({});
  ASSERT_TRUE(plain);
  EXPECT_TRUE(plain->RootCAsPEM.empty() && plain->CertPEM.empty());

  // Answers the refusal text, or "<accepted>" so an unexpected success shows up in the comparison.
  auto refused = [&](cent_common::TLSCerts c) {
    auto r = TLSClientConfiguration(c);
    return r ? std::string("<accepted>") : r.error().Message();
  };
  cent_common::TLSCerts c = certs;
  c.CACert = path("empty.pem");
  EXPECT_EQ(refused(c), "could not add " + path("empty.pem") + " to Root Certificates");
  c = certs;
  // The root file is a separate setting from the CA file; a missing one is refused with its path
  // in the message.
  c.RootCert = path("missing.pem");
  EXPECT_NE(refused(c).find("missing.pem"), std::string::npos);
  c = certs;
  // The key belongs to another certificate from the same CA, so only the pairing check can catch
  // it.
  c.ClientCertKey = path("other-key.pem");
  EXPECT_EQ(refused(c), "tls: private key does not match public key");
}

}  // namespace
}  // namespace kivoCloud::appUtils
