// Names of the TLS protocol versions and cipher suites the service accepts in its options.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/errors/errors.h"

namespace kivoCloud::utils {

// "tls_1.0", "tls_1.1", "tls_1.2", "tls_1.3".
std::vector<std::string> GetTLSVersions();
// The lower-cased IANA names of the secure cipher suites, TLS 1.3 suites first.
std::vector<std::string> GetTLSCipherSuitesNames();

// The protocol code of a version name, matched after lower-casing ("TLS_1.2" is 0x0303); an
// unknown name is "no such version %v".
errors::Result<uint16_t> TLSVersionToCode(const std::string& name);
// The codes of cipher-suite names in the given order, each matched after lower-casing; the first
// unknown name is "no such cipher suite %v".
errors::Result<std::vector<uint16_t>> TLSCipherSuitesNamesToCodes(
    const std::vector<std::string>& names);

}  // namespace kivoCloud::utils
