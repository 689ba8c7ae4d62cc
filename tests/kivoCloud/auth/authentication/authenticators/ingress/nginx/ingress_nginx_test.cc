// Certificates forwarded by the ingress proxy.
#include "kivoCloud/auth/authentication/authenticators/ingress/nginx/ingress_nginx.h"

#include <gtest/gtest.h>

#include "platform/http/request.h"
#include "platform/http/url.h"
#include "testutil/certs.h"

namespace {

namespace nginx = kivoCloud::auth::authentication::authenticators::ingress::nginx;

TEST(IngressNginx, TrustsTheProxyVerdictAndUsesOrganisations) {
  testutil::TestCert ca = testutil::MakeCert({.cn = "CA", .ca = true});
  testutil::TestCert alice =
      testutil::MakeCert({.cn = "alice", .o = {"devs", "ops"}, .ou = {"unit"}, .serial = 2}, &ca);
  // Lacks only a common name, so its refusal can come only from the missing name.
  testutil::TestCert nameless = testutil::MakeCert({.o = {"devs"}, .serial = 3}, &ca);
  struct Case {
    const char* name;
    std::string cert;
    std::string verify;
    errors::Error err;
    bool ok;
  };
  // The proxy passes the PEM certificate URL-escaped in Ssl-Client-Cert and its verdict in
  // Ssl-Client-Verify. Without a certificate header the authenticator does not apply, and only the
  // exact text SUCCESS is accepted. Each failing decoding step has its own error.
  const Case cases[] = {
      {"no header", "", "SUCCESS", {}, false},
      {"verified", http::QueryEscape(alice.Pem()), "SUCCESS", {}, true},
      {"not verified", http::QueryEscape(alice.Pem()), "FAILED:unable to verify",
       nginx::ErrVerifyHeaderUnsuccessful, false},
      {"lower-case success", http::QueryEscape(alice.Pem()), "success",
       nginx::ErrVerifyHeaderUnsuccessful, false},
      {"bad escape", "%zz", "SUCCESS", nginx::ErrUnescapeFailed, false},
      {"no PEM", "hello", "SUCCESS", nginx::ErrDecodeFailed, false},
      {"not a certificate",
       http::QueryEscape("-----BEGIN CERTIFICATE-----\naGVsbG8=\n-----END CERTIFICATE-----\n"),
       "SUCCESS", nginx::ErrParseFailed, false},
      {"no common name", http::QueryEscape(nameless.Pem()), "SUCCESS",
       nginx::ErrCertificateCommonNameMissing, false},
  };
  nginx::IngressNginx a({*http::IPPrefix::Parse("192.0.2.0/24")});  // NewRequest's peer
  // The second pass finds each certificate's outcome remembered; it must be the same.
  for (int pass = 0; pass < 2; ++pass) {
    for (const Case& c : cases) {
      http::Request r = http::NewRequest("GET", "/");
      // The verify header is always set, the certificate header only when the case has one.
      if (!c.cert.empty()) r.Header.Set("Ssl-Client-Cert", c.cert);
      r.Header.Set("Ssl-Client-Verify", c.verify);
      auto result = a.Authenticate(r);
      EXPECT_EQ(result.Ok, c.ok) << c.name;
      // Errors are compared for equality with the exported sentinels, and with an empty error
      // where the case expects none.
      EXPECT_EQ(result.Err, c.err) << c.name << ": " << result.Err.Message();
      if (c.ok) {
        EXPECT_EQ(result.User->Name, "alice");
        // The groups are the organisations; the organisational unit is ignored.
        EXPECT_EQ(result.User->Groups, (std::vector<std::string>{"devs", "ops"}));
      }
    }
  }
  EXPECT_EQ(nginx::ErrVerifyHeaderUnsuccessful.Message(),
            "Ssl-Client-Verify header must be SUCCESS");
}

}  // namespace
