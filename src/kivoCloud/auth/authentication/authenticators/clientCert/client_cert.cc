/*
 * Turns the certificate chain a TLS client presented into a user. The first certificate is the
 * leaf, the rest are offered as intermediates, and the leaf is verified against the options fixed
 * when the authenticator was made. A request without TLS or without certificates does not apply,
 * and any parse or verification failure refuses it.
 */
#include "kivoCloud/auth/authentication/authenticators/clientCert/client_cert.h"

#include "klog/klog.h"
#include "platform/http/request.h"

namespace kivoCloud::auth::authentication::authenticators::clientCert {

authenticator::Result ClientCert::Authenticate(const http::Request& request) const {
  if (!request.TLS || request.TLS->PeerCertificates.empty()) {
    klog::V(1).Info("no certificate presented in request");
    return authenticator::NotApplicable();
  }
  const std::vector<std::string>& presented = request.TLS->PeerCertificates;
  auto leaf = crypto::Certificate::Parse(presented.front());
  if (!leaf) return authenticator::Refused(leaf.error());
  // A copy for this request, so the shared const options never gain one client's intermediates and
  // concurrent calls do not see each other's.
  crypto::VerifyOptions verify = opts;
  for (size_t i = 1; i < presented.size(); ++i) {
    auto intermediate = crypto::Certificate::Parse(presented[i]);
    if (!intermediate) return authenticator::Refused(intermediate.error());
    verify.Intermediates.push_back(*intermediate);
  }
  auto chains = crypto::Verify(*leaf, verify);
  if (!chains) return authenticator::Refused(chains.error());
  // The first chain whose first certificate has a common name decides the user. When no chain has
  // one, the request is left to the other authenticators rather than refused.
  for (const auto& chain : *chains) {
    const crypto::Certificate& first = chain.front();
    std::string name = first.SubjectCommonName();
    if (name.empty()) continue;
    std::vector<std::string> groups = first.SubjectOrganizationalUnits();
    if (groups.empty()) groups = first.SubjectOrganizations();
    return authenticator::Authenticated(auth::User(name, std::move(groups)));
  }
  return authenticator::NotApplicable();
}

std::shared_ptr<ClientCert> NewAuthenticator(crypto::CertPool caCertPool) {
  crypto::VerifyOptions opts;
  opts.Roots = std::move(caCertPool);
  opts.ClientAuth = true;
  return std::make_shared<ClientCert>(std::move(opts));
}

}  // namespace kivoCloud::auth::authentication::authenticators::clientCert
