#include "kivoCloud/utils/tls.h"

namespace kivoCloud::utils {

std::vector<std::string> GetTLSVersions() { return {"tls_1.0", "tls_1.1", "tls_1.2", "tls_1.3"}; }

std::vector<std::string> GetTLSCipherSuitesNames() {
  return {
      "tls_aes_128_gcm_sha256",
      "tls_aes_256_gcm_sha384",
      "tls_chacha20_poly1305_sha256",
      "tls_ecdhe_ecdsa_with_aes_128_cbc_sha",
      "tls_ecdhe_ecdsa_with_aes_256_cbc_sha",
      "tls_ecdhe_rsa_with_aes_128_cbc_sha",
      "tls_ecdhe_rsa_with_aes_256_cbc_sha",
      "tls_ecdhe_ecdsa_with_aes_128_gcm_sha256",
      "tls_ecdhe_ecdsa_with_aes_256_gcm_sha384",
      "tls_ecdhe_rsa_with_aes_128_gcm_sha256",
      "tls_ecdhe_rsa_with_aes_256_gcm_sha384",
      "tls_ecdhe_rsa_with_chacha20_poly1305_sha256",
      "tls_ecdhe_ecdsa_with_chacha20_poly1305_sha256",
  };
}

}  // namespace kivoCloud::utils
