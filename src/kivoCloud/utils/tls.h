// Names of the TLS protocol versions and cipher suites the service accepts in its options.
#pragma once

#include <string>
#include <vector>

namespace kivoCloud::utils {

// "tls_1.0", "tls_1.1", "tls_1.2", "tls_1.3".
std::vector<std::string> GetTLSVersions();
// The lower-cased IANA names of the secure cipher suites, TLS 1.3 suites first.
std::vector<std::string> GetTLSCipherSuitesNames();

}  // namespace kivoCloud::utils
