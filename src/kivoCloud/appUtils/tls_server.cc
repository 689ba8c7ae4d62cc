/*
 * Builds the HTTPS server's SSL_CTX from the config: the certificate and key, optional version
 * bounds and cipher suites, and, when clients are to be authenticated, the client CA and an
 * optional revocation check. In that case it also registers the client certificate authenticator
 * in the global authentication manager. Any bad setting stops the process through klog::Fatal.
 */
#include "kivoCloud/appUtils/tls_server.h"

#include <iostream>

#include "kivoCloud/auth/authentication/authenticator/authenticator.h"
#include "kivoCloud/auth/authentication/authenticators/clientCert/client_cert.h"
#include "kivoCloud/crl/crl.h"
#include "kivoCloud/utils/tls.h"
#include "klog/klog.h"
#include "platform/crypto/pem.h"
#include "platform/fmt/fmt.h"
#include "platform/crypto/x509.h"
#include "platform/strings/strings.h"
#include "platform/versioned/store.h"

namespace kivoCloud::appUtils {

namespace {

// "label [a b c]", as the cipher-suite lines are printed.
std::string Listed(std::string_view label, const std::vector<std::string>& items) {
  // For example, Listed("x", {"a", "b"}) gives "x [a b]".
  return fmt::Sprintf("%s [%s]", label, strings::Join(items, " "));
}

// The certificates of a PEM text.
crypto::CertPool ParseCertificates(std::string_view pem) {
  crypto::CertPool pool;
  std::string_view rest = pem;
  // DecodePEM leaves the unread remainder in rest. Blocks that are not certificates, and
  // certificates that fail to parse, are skipped without an error.
  while (auto block = crypto::DecodePEM(rest, &rest)) {
    if (block->Type != "CERTIFICATE") continue;
    if (auto cert = crypto::Certificate::Parse(block->Bytes)) pool.push_back(*cert);
  }
  return pool;
}

uint16_t Version(const std::string& name) {
  // An unknown version name logs the valid names and ends the process.
  auto code = utils::TLSVersionToCode(name);
  if (!code) {
    klog::Error("Could not configure TLS Version, options are: " +
                strings::Join(utils::GetTLSVersions(), ", "));
    klog::Fatal(code.error().Message());
  }
  return *code;
}

}  // namespace

std::shared_ptr<SSL_CTX> SetTLS(const cent_common::ServerTLSConfig& stlsConfig) {
  http::TLSConfig config;
  auto cert = versioned::ReadFile(stlsConfig.CertPath);
  // The key is read only when the certificate was read; otherwise the certificate's error is
  // carried in key, so one check covers both reads.
  auto key = cert ? versioned::ReadFile(stlsConfig.CertKeyPath) : std::unexpected(cert.error());
  if (!key) {
    klog::Info("Could not set up tls from given cert files");
    klog::Fatal(key.error().Message());
  }
  config.CertPEM = *cert;
  config.KeyPEM = *key;
  // An empty version name leaves that bound unset in config.
  if (!stlsConfig.MinTLSVersion.empty()) config.MinVersion = Version(stlsConfig.MinTLSVersion);
  if (!stlsConfig.MaxTLSVersion.empty()) config.MaxVersion = Version(stlsConfig.MaxTLSVersion);
  if (!stlsConfig.CipherSuitNames.empty()) {
    std::cout << Listed("Setting cipher suits", stlsConfig.CipherSuitNames) << std::endl;
    auto codes = utils::TLSCipherSuitesNamesToCodes(stlsConfig.CipherSuitNames);
    if (!codes) {
      klog::Error("Could not configure TLS Ciphers, options are: " +
                  strings::Join(utils::GetTLSCipherSuitesNames(), ", "));
      klog::Fatal(codes.error().Message());
    }
    std::vector<std::string> numbers;
    // The chosen suites are printed to stdout again as decimal codes, after the names.
    for (uint16_t code : *codes) numbers.push_back(std::to_string(code));
    std::cout << Listed("selectedSuites", numbers) << std::endl;
    config.CipherSuites = *codes;
  }

  // Both a CA file and AuthenticateClients are needed; with either one alone, this whole block is
  // skipped.
  if (!stlsConfig.CAFilePath.empty() && stlsConfig.AuthenticateClients) {
    klog::Info("Adding " + stlsConfig.CAFilePath + " to root CA");
    auto ca = versioned::ReadFile(stlsConfig.CAFilePath);
    if (!ca) klog::Fatal(ca.error().Message());
    crypto::CertPool pool = ParseCertificates(*ca);
    if (pool.empty()) klog::Fatal("Could not add ca certificate");
    config.VerifyClientsIfGiven = true;
    config.ClientCAsPEM = *ca;
    if (!stlsConfig.CRLFile.empty()) {
      auto crl = versioned::ReadFile(stlsConfig.CRLFile);
      if (!crl) {
        klog::Fatalf("Failed to read certificate revocation list %s: %s", stlsConfig.CRLFile,
                     crl.error());
      }
      auto check = crl::NewCRLHandler(*crl, *ca);
      if (!check) {
        klog::Fatalf("Failed to load certificate revocation list %s: %s", stlsConfig.CRLFile,
                     check.error());
      }
      // The handler is copied into the callback, so it lives on after SetTLS returns. Each
      // verification passes the raw certificates with an empty second argument.
      config.VerifyPeer = [check = *check](const std::vector<std::string>& raw) {
        return check(raw, {});
      };
    }
    auth::authentication::authenticator::GetInstance().Register(
        auth::authentication::authenticators::clientCert::NewAuthenticator(pool));
  }
  auto ctx = http::NewServerTLSContext(config);
  if (!ctx) {
    klog::Info("Could not set up tls from given cert files");
    klog::Fatal(ctx.error().Message());
  }
  return *ctx;
}

}  // namespace kivoCloud::appUtils
