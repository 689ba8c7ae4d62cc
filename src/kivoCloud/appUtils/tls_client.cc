/*
 * Turns TLS file paths into an http::ClientTLSConfig holding PEM text. Each root and CA file is
 * appended to RootCAsPEM after a check that it holds a certificate. A client certificate and key
 * are loaded only after OpenSSL confirms that they match.
 */
#include "kivoCloud/appUtils/tls_client.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>

#include "platform/fmt/fmt.h"
#include "platform/versioned/store.h"

namespace kivoCloud::appUtils {

namespace {

using Bio = std::unique_ptr<BIO, decltype(&BIO_free)>;

Bio MemoryBio(const std::string& text) {
  // Creates a read-only BIO over the string's bytes; the string must outlive the BIO.
  return Bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())), BIO_free);
}

// The number of certificates in a PEM text.
int CountCertificates(const std::string& pem) {
  Bio bio = MemoryBio(pem);
  int n = 0;
  // Reads until PEM_read fails: a file with two certificates gives 2, and one with no PEM block
  // gives 0. The failing read at the end leaves an entry on OpenSSL's error queue, which is
  // cleared so later OpenSSL calls on this thread do not see it.
  while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    X509_free(cert);
    ++n;
  }
  ERR_clear_error();
  return n;
}

// Checks that the PEM certificate and key load and belong together.
errors::Error CheckPair(const std::string& cert_pem, const std::string& key_pem) {
  Bio cert_bio = MemoryBio(cert_pem);
  std::unique_ptr<X509, decltype(&X509_free)> cert(
      PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr), X509_free);
  Bio key_bio = MemoryBio(key_pem);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
  ERR_clear_error();
  if (!cert) return errors::New("tls: failed to find any PEM data in certificate input");
  if (!key) return errors::New("tls: failed to find any PEM data in key input");
  // Returns 1 only when the key is the private half of the certificate's public key.
  if (X509_check_private_key(cert.get(), key.get()) != 1) {
    ERR_clear_error();
    return errors::New("tls: private key does not match public key");
  }
  return {};
}

}  // namespace

errors::Result<http::ClientTLSConfig> TLSClientConfiguration(const cent_common::TLSCerts& certs) {
  http::ClientTLSConfig config;
  for (const std::string& path : {certs.RootCert, certs.CACert}) {
    if (path.empty()) continue;
    auto pem = versioned::ReadFile(path);
    if (!pem) return std::unexpected(pem.error());
    if (CountCertificates(*pem) == 0) {
      return std::unexpected(
          errors::New(fmt::Sprintf("could not add %v to Root Certificates", path)));
    }
    // The newline keeps two files from running together when the first lacks a trailing newline.
    config.RootCAsPEM += *pem + "\n";
  }
  // With only one of the two paths set, no client certificate is configured and no error is
  // raised.
  if (!certs.ClientCert.empty() && !certs.ClientCertKey.empty()) {
    auto cert = versioned::ReadFile(certs.ClientCert);
    if (!cert) return std::unexpected(cert.error());
    auto key = versioned::ReadFile(certs.ClientCertKey);
    if (!key) return std::unexpected(key.error());
    if (auto err = CheckPair(*cert, *key)) return std::unexpected(err);
    config.CertPEM = *cert;
    config.KeyPEM = *key;
  }
  config.InsecureSkipVerify = certs.SkipTLSVerification;
  return config;
}

}  // namespace kivoCloud::appUtils
