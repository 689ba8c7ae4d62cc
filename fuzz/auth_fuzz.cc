// Feeds outside input of authentication and authorization to its parsers: PEM blocks with the
// certificates and revocation lists in them, the revocation-list loader, the proxy's certificate
// header, the trusted proxies' address prefixes, and the JSON bodies of groups and resource
// grants.
#include <cstdint>
#include <string>
#include <string_view>

#include "kivoCloud/auth/authentication/authenticators/ingress/nginx/ingress_nginx.h"
#include "kivoCloud/auth/authorization/group/group.h"
#include "kivoCloud/auth/authorization/resource/resource.h"
#include "kivoCloud/crl/crl.h"
#include "platform/crypto/pem.h"
#include "platform/crypto/x509.h"
#include "platform/http/ip_prefix.h"
#include "platform/http/request.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string_view rest = input;
  for (int i = 0; i < 4; ++i) {
    auto block = crypto::DecodePEM(rest, &rest);
    if (!block) break;
    if (auto cert = crypto::Certificate::Parse(block->Bytes)) {
      (void)cert->SubjectCommonName();
      (void)cert->Issuer();
      (void)cert->SerialHex();
    }
    if (auto list = crypto::RevocationList::Parse(block->Bytes)) {
      (void)list->Number();
      (void)list->SignatureHex();
    }
  }
  size_t half = size / 2;
  if (auto check = kivoCloud::crl::NewCRLHandler(input.substr(0, half), input.substr(half))) {
    (void)(*check)({std::string(input)}, {});
  }

  static kivoCloud::auth::authentication::authenticators::ingress::nginx::IngressNginx proxy(
      {*http::IPPrefix::Parse("0.0.0.0/0")});
  http::Request r = http::NewRequest("GET", "/");
  r.Header.Set("Ssl-Client-Cert", input);
  r.Header.Set("Ssl-Client-Verify", "SUCCESS");
  (void)proxy.Authenticate(r);

  if (auto prefix = http::IPPrefix::Parse(input)) (void)prefix->Contains(input);
  (void)kivoCloud::auth::authorization::group::DecodeGroup(input);
  if (auto resources = kivoCloud::auth::authorization::resource::DecodeResources(input)) {
    (void)kivoCloud::auth::authorization::resource::Validate(*resources, {"template"});
  }
  return 0;
}
