// IngressNginx: a client certificate that the ingress proxy in front of the service verified and
// forwards in "Ssl-Client-Cert" (percent-encoded PEM) with "Ssl-Client-Verify: SUCCESS". The
// proxy's verification is trusted; the certificate is not checked against any CA here.
#pragma once

#include "kivoCloud/auth/authentication/authenticator/authenticator.h"

namespace kivoCloud::auth::authentication::authenticators::ingress::nginx {

// "Ssl-Client-Verify header must be SUCCESS"
extern const errors::Error ErrVerifyHeaderUnsuccessful;
extern const errors::Error ErrUnescapeFailed;                // "failed to unescape certificate"
extern const errors::Error ErrDecodeFailed;                  // "failed to decode certificate"
extern const errors::Error ErrParseFailed;                   // "failed to parse certificate"
extern const errors::Error ErrCertificateCommonNameMissing;  // "certificate common name is missing"

// The user is the certificate's common name with its organisations as groups.
class IngressNginx : public authenticator::Authenticator {
 public:
  authenticator::Result Authenticate(const http::Request& request) const override;
  std::string GetName() const override { return "IngressNginx"; }
  int Priority() const override { return 0; }
};

}  // namespace kivoCloud::auth::authentication::authenticators::ingress::nginx
