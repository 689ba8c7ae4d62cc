// The TLS settings of the service's outgoing connections, built once at start-up.
#pragma once

#include "kivoCloud/cent_common/tls_certs.h"
#include "platform/errors/errors.h"
#include "platform/http/client.h"

namespace kivoCloud::appUtils {

// Trusted roots: the system's plus the certificates of RootCert and CACert (a file without any
// fails with "could not add %v to Root Certificates"); the client certificate pair when both
// files are given (it must load and match); SkipTLSVerification turns off checking the server.
// Every file is read now; later changes to them take effect at the next start.
errors::Result<http::ClientTLSConfig> TLSClientConfiguration(const cent_common::TLSCerts& certs);

}  // namespace kivoCloud::appUtils
