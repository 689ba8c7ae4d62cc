// TLS for the server: the settings of one HTTPS listener and the OpenSSL context built from
// them. Client certificates are verified when given (never demanded): against the trusted pool
// (the system's roots plus ClientCAsPEM) for client authentication, then by VerifyPeer.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/errors/errors.h"

typedef struct ssl_ctx_st SSL_CTX;

namespace http {

struct TLSConfig {
  std::string CertPEM;  // the server's certificate, followed by its chain
  std::string KeyPEM;   // its private key
  // Ask for client certificates and check the ones given against the system's roots plus these
  // certificates (PEM); with this empty and VerifyClientsIfGiven false none are asked for.
  bool VerifyClientsIfGiven = false;
  std::string ClientCAsPEM;
  // An extra check of a verified peer's certificates (DER, leaf first); an error fails the
  // handshake.
  std::function<errors::Error(const std::vector<std::string>& rawCerts)> VerifyPeer;
  uint16_t MinVersion = 0;  // 0x0301 (TLS 1.0) to 0x0304 (TLS 1.3); 0: the library's default
  uint16_t MaxVersion = 0;
  // IANA cipher-suite codes in order of preference; empty: the library's default.
  std::vector<uint16_t> CipherSuites;
  // ALPN protocols in order of preference ("http/1.1").
  std::vector<std::string> NextProtos = {"http/1.1"};
};

// The context for config; an unusable certificate, key, version or suite is an error.
errors::Result<std::shared_ptr<SSL_CTX>> NewServerTLSContext(const TLSConfig& config);

// Offers HTTP/2 ("h2") first on a context made by NewServerTLSContext, which the server then
// speaks to clients that choose it. Call before serving.
errors::Error ConfigureHTTP2(SSL_CTX* ctx);

// The OpenSSL name of a cipher suite code ("ECDHE-RSA-AES128-GCM-SHA256",
// "TLS_AES_128_GCM_SHA256");
// "" for a code OpenSSL does not know.
std::string CipherSuiteName(uint16_t code);

}  // namespace http
