/*
 * Authenticates requests by a client certificate that the ingress proxy forwards in headers. A
 * header counts only from a trusted proxy address with a successful verification status; it is
 * then unescaped, PEM-decoded and parsed into a user. Results, refusals included, are cached per
 * header value in a map guarded by mu_, and the map is emptied outright once it holds kCacheSize
 * entries.
 */
#include "kivoCloud/auth/authentication/authenticators/ingress/nginx/ingress_nginx.h"

#include <algorithm>

#include "klog/klog.h"
#include "platform/crypto/pem.h"
#include "platform/crypto/x509.h"
#include "platform/fmt/fmt.h"
#include "platform/http/request.h"
#include "platform/http/url.h"

namespace kivoCloud::auth::authentication::authenticators::ingress::nginx {
namespace {
constexpr const char* kCertHeader = "Ssl-Client-Cert";
constexpr const char* kVerifyHeader = "Ssl-Client-Verify";
constexpr const char* kVerifySuccess = "SUCCESS";
}  // namespace

const errors::Error ErrVerifyHeaderUnsuccessful =
    errors::New(fmt::Sprintf("%s header must be %s", kVerifyHeader, kVerifySuccess));
const errors::Error ErrUnescapeFailed = errors::New("failed to unescape certificate");
const errors::Error ErrDecodeFailed = errors::New("failed to decode certificate");
const errors::Error ErrParseFailed = errors::New("failed to parse certificate");
const errors::Error ErrCertificateCommonNameMissing =
    errors::New("certificate common name is missing");
const errors::Error ErrUntrustedProxy =
    errors::New("certificate headers from an address that is no trusted proxy");

namespace {

// The user a forwarded certificate names, or why it names none.
authenticator::Result FromCertificate(const std::string& cert) {
  // Percent-escapes of the forwarded PEM are decoded first. Each failing step refuses with its own
  // fixed error.
  auto pem = http::QueryUnescape(cert);
  if (!pem) return authenticator::Refused(ErrUnescapeFailed);
  auto block = crypto::DecodePEM(*pem);
  if (!block) return authenticator::Refused(ErrDecodeFailed);
  auto parsed = crypto::Certificate::Parse(block->Bytes);
  if (!parsed) return authenticator::Refused(ErrParseFailed);
  std::string name = parsed->SubjectCommonName();
  if (name.empty()) return authenticator::Refused(ErrCertificateCommonNameMissing);
  return authenticator::Authenticated(auth::User(name, parsed->SubjectOrganizations()));
}

}  // namespace

authenticator::Result IngressNginx::Authenticate(const http::Request& request) const {
  std::string cert = request.Header.Get(kCertHeader);
  if (auto v = klog::V(5)) v.Info("client cert received from nginx ingress: " + cert);
  // Checked before the proxy address, so a request from any address that carries no certificate
  // header is left to the other authenticators instead of being refused.
  if (cert.empty()) return authenticator::NotApplicable();
  if (std::none_of(trustedProxies.begin(), trustedProxies.end(),
                   [&](const http::IPPrefix& p) { return p.Contains(request.RemoteAddr); })) {
    return authenticator::Refused(fmt::Errorf("%w: %s", ErrUntrustedProxy, request.RemoteAddr));
  }
  std::string verify = request.Header.Get(kVerifyHeader);
  klog::V(5).Info("client cert verification status received from nginx ingress: " + verify);
  if (verify != kVerifySuccess) return authenticator::Refused(ErrVerifyHeaderUnsuccessful);
  {
    // The lock is held only for the lookup and the insert, not while parsing. Two requests with
    // the same new header may both parse; emplace then keeps the entry stored first.
    std::lock_guard guard(mu_);
    if (auto it = parsed_.find(cert); it != parsed_.end()) return it->second;
  }
  authenticator::Result result = FromCertificate(cert);
  std::lock_guard guard(mu_);
  // Rather than evicting one entry, the whole cache is dropped when full. With kCacheSize 1024,
  // the 1025th distinct header starts again from an empty map.
  if (parsed_.size() >= kCacheSize) parsed_.clear();
  parsed_.emplace(cert, result);
  return result;
}

}  // namespace kivoCloud::auth::authentication::authenticators::ingress::nginx
