/*
 * Builds the OpenSSL server context for one TLSConfig: the certificate chain and key from PEM, the
 * version bounds, the cipher suites, the ALPN list and, when asked for, the checking of client
 * certificates. Each context owns one Callbacks, kept in an ex_data slot whose free hook deletes
 * it with the context. The ALPN and verification callbacks read that Callbacks, and ConfigureHTTP2
 * finds it again through the same slot to put "h2" first. CipherSuiteName looks codes up through
 * one probe SSL per thread.
 */
#include "platform/http/tls.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "platform/crypto/openssl_error.h"
#include "platform/fmt/fmt.h"
#include "platform/strings/strings.h"

namespace http {

namespace {

using Bio = std::unique_ptr<BIO, decltype(&BIO_free)>;
using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;

// A BIO_new_mem_buf BIO reads text's own bytes, so text must outlive the returned Bio.
Bio MemoryBio(const std::string& text) {
  return Bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())), BIO_free);
}

// Every certificate of a PEM text, in order.
std::vector<X509Ptr> ReadCertificates(const std::string& pem) {
  std::vector<X509Ptr> out;
  Bio bio = MemoryBio(pem);
  while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    out.emplace_back(cert, X509_free);
  }
  // Reading stops at the first failure, end of input included, and that leaves an error on
  // OpenSSL's queue; clearing it keeps a later OpenSSLError from reporting it.
  ERR_clear_error();
  return out;
}

std::string Der(X509* cert) {
  unsigned char* out = nullptr;
  int n = i2d_X509(cert, &out);
  // i2d_X509 allocates the encoding itself when out is null; a failed encoding yields "".
  if (n <= 0) return "";
  std::string der(reinterpret_cast<char*>(out), static_cast<size_t>(n));
  OPENSSL_free(out);
  return der;
}

// What the context's callbacks need; freed with the context.
struct Callbacks {
  // Empty means verification ends with OpenSSL's own chain check.
  std::function<errors::Error(const std::vector<std::string>&)> verify_peer;
  // Each name is preceded by its length byte, so "http/1.1" becomes a byte of 8 followed by its 8
  // characters.
  std::string alpn;  // the server's protocols in wire form
};

// Chain verification as OpenSSL does it, then the configured check of the presented chain.
int VerifyCertificate(X509_STORE_CTX* store_ctx, void* arg) {
  // Returning 0 fails the handshake, so the configured check runs only on a chain OpenSSL already
  // accepted.
  if (X509_verify_cert(store_ctx) != 1) return 0;
  const auto* callbacks = static_cast<const Callbacks*>(arg);
  if (!callbacks->verify_peer) return 1;
  std::vector<std::string> raw;
  // The untrusted stack holds the certificates the peer sent; when it is empty, the leaf alone is
  // passed on.
  STACK_OF(X509)* presented = X509_STORE_CTX_get0_untrusted(store_ctx);
  if (presented && sk_X509_num(presented) > 0) {
    for (int i = 0; i < sk_X509_num(presented); ++i)
      raw.push_back(Der(sk_X509_value(presented, i)));
  } else {
    raw.push_back(Der(X509_STORE_CTX_get0_cert(store_ctx)));
  }
  if (callbacks->verify_peer(raw)) {
    // Recording an application error, rather than leaving X509_V_OK, keeps a chain refused here
    // from passing as verified.
    X509_STORE_CTX_set_error(store_ctx, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
  }
  return 1;
}

int SelectProtocol(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
                   unsigned int inlen, void* arg) {
  const auto* callbacks = static_cast<const Callbacks*>(arg);
  unsigned char* selected = nullptr;
  int rc = SSL_select_next_proto(&selected, outlen,
                                 reinterpret_cast<const unsigned char*>(callbacks->alpn.data()),
                                 static_cast<unsigned int>(callbacks->alpn.size()), in, inlen);
  // NOACK lets the handshake go on without ALPN when the client offers none of the server's
  // protocols, instead of failing it.
  if (rc != OPENSSL_NPN_NEGOTIATED) return SSL_TLSEXT_ERR_NOACK;
  *out = selected;
  return SSL_TLSEXT_ERR_OK;
}

int callbacks_index() {
  // A static initialiser creates the slot once per process; its free hook makes each context
  // delete its Callbacks when it is freed.
  static const int index = SSL_CTX_get_ex_new_index(
      0, nullptr, nullptr, nullptr, [](void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
        delete static_cast<Callbacks*>(ptr);
      });
  return index;
}

errors::Error SetCipherSuites(SSL_CTX* ctx, const std::vector<uint16_t>& codes) {
  std::vector<std::string> tls12, tls13;
  for (uint16_t code : codes) {
    std::string name = CipherSuiteName(code);
    if (name.empty()) return errors::New(fmt::Sprintf("tls: unknown cipher suite 0x%04x", code));
    ((code >> 8) == 0x13 ? tls13 : tls12).push_back(name);
  }
  if (!tls12.empty() && SSL_CTX_set_cipher_list(ctx, strings::Join(tls12, ":").c_str()) != 1) {
    return crypto::OpenSSLError("tls: setting the cipher suites");
  }
  if (!tls13.empty() && SSL_CTX_set_ciphersuites(ctx, strings::Join(tls13, ":").c_str()) != 1) {
    return crypto::OpenSSLError("tls: setting the TLS 1.3 cipher suites");
  }
  // The given order is the server's preference.
  SSL_CTX_set_options(ctx, SSL_OP_CIPHER_SERVER_PREFERENCE);
  return {};
}

}  // namespace

errors::Error ConfigureHTTP2(SSL_CTX* ctx) {
  auto* callbacks =
      ctx ? static_cast<Callbacks*>(SSL_CTX_get_ex_data(ctx, callbacks_index())) : nullptr;
  // A context not made by NewServerTLSContext has no Callbacks in the slot.
  if (!callbacks) return errors::New("http2: the server has no TLS configuration");
  constexpr std::string_view kH2 = "\x02h2";
  // Prepending only when absent makes a second call a no-op; installing the callback covers a
  // context whose NextProtos was empty.
  if (!callbacks->alpn.starts_with(kH2)) callbacks->alpn.insert(0, kH2);
  SSL_CTX_set_alpn_select_cb(ctx, SelectProtocol, callbacks);
  return {};
}

std::string CipherSuiteName(uint16_t code) {
  static SSL_CTX* probe_ctx = SSL_CTX_new(TLS_method());
  // An SSL object is not shared between threads, so each thread keeps its own probe; the probe
  // context lives for the whole process.
  thread_local std::unique_ptr<SSL, decltype(&SSL_free)> probe(SSL_new(probe_ctx), SSL_free);
  const unsigned char bytes[2] = {static_cast<unsigned char>(code >> 8),
                                  static_cast<unsigned char>(code & 0xff)};
  const SSL_CIPHER* cipher = SSL_CIPHER_find(probe.get(), bytes);
  return cipher ? SSL_CIPHER_get_name(cipher) : "";
}

errors::Result<std::shared_ptr<SSL_CTX>> NewServerTLSContext(const TLSConfig& config) {
  std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
  if (!ctx) return std::unexpected(crypto::OpenSSLError("tls: creating the context"));
  // Attaching Callbacks right after creation lets every early return below free them together with
  // the context.
  auto* callbacks = new Callbacks{config.VerifyPeer, ""};
  SSL_CTX_set_ex_data(ctx.get(), callbacks_index(), callbacks);

  std::vector<X509Ptr> chain = ReadCertificates(config.CertPEM);
  if (chain.empty())
    return std::unexpected(errors::New("tls: failed to find any PEM data in certificate input"));
  if (SSL_CTX_use_certificate(ctx.get(), chain[0].get()) != 1) {
    return std::unexpected(crypto::OpenSSLError("tls: using the certificate"));
  }
  // The first certificate is the leaf; the rest are sent as its chain, and add1 takes a reference
  // of its own.
  for (size_t i = 1; i < chain.size(); ++i) SSL_CTX_add1_chain_cert(ctx.get(), chain[i].get());
  Bio key_bio = MemoryBio(config.KeyPEM);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
  if (!key) return std::unexpected(errors::New("tls: failed to find any PEM data in key input"));
  if (SSL_CTX_use_PrivateKey(ctx.get(), key.get()) != 1 ||
      SSL_CTX_check_private_key(ctx.get()) != 1) {
    // The queued OpenSSL errors are dropped in favour of one message for both failures.
    ERR_clear_error();
    return std::unexpected(errors::New("tls: private key does not match public key"));
  }

  // Old protocol versions are refused by the default security level; one asked for is allowed.
  if (config.MinVersion != 0 && config.MinVersion < TLS1_2_VERSION) {
    SSL_CTX_set_security_level(ctx.get(), 0);
  }
  if (config.MinVersion != 0 && SSL_CTX_set_min_proto_version(ctx.get(), config.MinVersion) != 1) {
    return std::unexpected(crypto::OpenSSLError("tls: setting the minimum version"));
  }
  if (config.MaxVersion != 0 && SSL_CTX_set_max_proto_version(ctx.get(), config.MaxVersion) != 1) {
    return std::unexpected(crypto::OpenSSLError("tls: setting the maximum version"));
  }
  if (!config.CipherSuites.empty()) {
    if (auto err = SetCipherSuites(ctx.get(), config.CipherSuites)) return std::unexpected(err);
  }

  for (const std::string& proto : config.NextProtos) {
    // A list of {"h2", "http/1.1"} yields a byte of 2, then "h2", then a byte of 8, then
    // "http/1.1"; an empty list installs no callback, so no ALPN is offered.
    callbacks->alpn += static_cast<char>(proto.size());
    callbacks->alpn += proto;
  }
  if (!callbacks->alpn.empty()) SSL_CTX_set_alpn_select_cb(ctx.get(), SelectProtocol, callbacks);

  if (config.VerifyClientsIfGiven) {
    X509_STORE* store = SSL_CTX_get_cert_store(ctx.get());
    SSL_CTX_set_default_verify_paths(ctx.get());  // the system's roots, when there are any
    ERR_clear_error();
    for (const X509Ptr& ca : ReadCertificates(config.ClientCAsPEM)) {
      X509_STORE_add_cert(store, ca.get());
      SSL_CTX_add_client_CA(ctx.get(), ca.get());
    }
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);  // asked for, never demanded
    // This replaces OpenSSL's default chain check, which VerifyCertificate then runs itself before
    // VerifyPeer.
    SSL_CTX_set_cert_verify_callback(ctx.get(), VerifyCertificate, callbacks);
  }
  // These modes let SSL_write return after some records were sent, and let a retry pass the same
  // bytes from a different buffer address.
  SSL_CTX_set_mode(ctx.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  return ctx;
}

}  // namespace http
