// The TLS settings of the HTTPS server, built once at start-up.
#pragma once

#include <memory>

#include "kivoCloud/cent_common/tls_certs.h"
#include "platform/http/tls.h"

namespace kivoCloud::appUtils {

// The server's TLS context: its certificate and key; versions and cipher suites as given; with
// a CA file and client authentication, client certificates asked for and checked against the
// system's roots plus the CA file, the revocation list (when given) checked over every presented
// certificate, and the ClientCert authenticator (trusting the CA file alone) registered. Every
// failure is fatal: it is logged and ends the process.
std::shared_ptr<SSL_CTX> SetTLS(const cent_common::ServerTLSConfig& stlsConfig);

}  // namespace kivoCloud::appUtils
