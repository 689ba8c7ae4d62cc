// ClientCert: the certificate a client presented on a TLS connection, verified against the CA
// file's certificates only (not the system's roots) for client authentication, with the
// further certificates the client sent as intermediates.
#pragma once

#include "kivoCloud/auth/authentication/authenticator/authenticator.h"
#include "platform/crypto/x509.h"

namespace kivoCloud::auth::authentication::authenticators::clientCert {

// The user is the leaf's common name with its organisational units as groups (its
// organisations when it has no units). A leaf without a common name does not apply.
class ClientCert : public authenticator::Authenticator {
 public:
  explicit ClientCert(crypto::VerifyOptions opts) : opts(std::move(opts)) {}

  authenticator::Result Authenticate(const http::Request& request) const override;
  std::string GetName() const override { return "ClientCert"; }
  int Priority() const override { return 0; }

 private:
  const crypto::VerifyOptions opts;
};

// An authenticator trusting exactly the certificates of caCertPool.
std::shared_ptr<ClientCert> NewAuthenticator(crypto::CertPool caCertPool);

}  // namespace kivoCloud::auth::authentication::authenticators::clientCert
