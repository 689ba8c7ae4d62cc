// IngressNginx: a client certificate that the ingress proxy in front of the service verified and
// forwards in "Ssl-Client-Cert" (percent-encoded PEM) with "Ssl-Client-Verify: SUCCESS". The
// proxy's verification is trusted; the certificate is not checked against any CA here. Since
// anyone who reaches the service could send such headers, they count only from the addresses of
// the trusted proxies.
#pragma once

#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "kivoCloud/auth/authentication/authenticator/authenticator.h"
#include "platform/http/ip_prefix.h"

namespace kivoCloud::auth::authentication::authenticators::ingress::nginx {

// "Ssl-Client-Verify header must be SUCCESS"
extern const errors::Error ErrVerifyHeaderUnsuccessful;
extern const errors::Error ErrUnescapeFailed;                // "failed to unescape certificate"
extern const errors::Error ErrDecodeFailed;                  // "failed to decode certificate"
extern const errors::Error ErrParseFailed;                   // "failed to parse certificate"
extern const errors::Error ErrCertificateCommonNameMissing;  // "certificate common name is missing"
// "certificate headers from an address that is no trusted proxy"
extern const errors::Error ErrUntrustedProxy;

// The user is the certificate's common name with its organisations as groups. What a
// certificate header yields is remembered (for up to kCacheSize different headers), since a
// proxy sends the same certificate with every request of a client and parsing one costs far more
// than the rest of a request. Thread-safe.
class IngressNginx : public authenticator::Authenticator {
 public:
  static constexpr size_t kCacheSize = 1024;

  // Headers are taken only from peers whose address is in trustedProxies.
  explicit IngressNginx(std::vector<http::IPPrefix> trustedProxies)
      : trustedProxies(std::move(trustedProxies)) {}

  authenticator::Result Authenticate(const http::Request& request) const override;
  std::string GetName() const override { return "IngressNginx"; }
  int Priority() const override { return 0; }

 private:
  const std::vector<http::IPPrefix> trustedProxies;
  mutable std::mutex mu_;
  mutable std::unordered_map<std::string, authenticator::Result> parsed_;  // by header value
};

}  // namespace kivoCloud::auth::authentication::authenticators::ingress::nginx
