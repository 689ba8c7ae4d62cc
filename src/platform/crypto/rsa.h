// RSA keys over OpenSSL 3: generation, the DER forms keys travel in (PKCS#1 for private keys,
// SubjectPublicKeyInfo for public keys), the modulus and exponent as decimal text (how stored
// public keys are written), and RSA-OAEP with SHA-256 for both the hash and MGF1 and an empty
// label. Keys are immutable values, cheap to copy; every call is thread-safe.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/errors/errors.h"

typedef struct evp_pkey_st EVP_PKEY;

namespace crypto {

class RSAPublicKey {
 public:
  // Parses a DER SubjectPublicKeyInfo; fails unless it holds an RSA key, with an error of type
  // NotRSAKeyError.
  static errors::Result<RSAPublicKey> ParsePKIX(std::string_view der);
  // The key of the given modulus and public exponent, both decimal integers.
  static errors::Result<RSAPublicKey> FromDecimal(std::string_view n, std::string_view e);

  std::string MarshalPKIX() const;
  // The modulus and the public exponent in decimal.
  std::string NDecimal() const;
  std::string EDecimal() const;

  // RSA-OAEP (SHA-256, MGF1 with SHA-256, empty label) encryption with fresh randomness.
  errors::Result<std::string> EncryptOAEP(std::string_view plaintext) const;

  EVP_PKEY* get() const { return key_.get(); }

 private:
  friend class RSAPrivateKey;
  explicit RSAPublicKey(std::shared_ptr<EVP_PKEY> key) : key_(std::move(key)) {}
  std::shared_ptr<EVP_PKEY> key_;
};

class RSAPrivateKey {
 public:
  static errors::Result<RSAPrivateKey> Generate(int bits);
  // Parses a DER RSAPrivateKey (PKCS#1).
  static errors::Result<RSAPrivateKey> ParsePKCS1(std::string_view der);

  std::string MarshalPKCS1() const;
  RSAPublicKey Public() const;

  // The inverse of RSAPublicKey::EncryptOAEP.
  errors::Result<std::string> DecryptOAEP(std::string_view ciphertext) const;

 private:
  explicit RSAPrivateKey(std::shared_ptr<EVP_PKEY> key) : key_(std::move(key)) {}
  std::shared_ptr<EVP_PKEY> key_;
};

// A public key that parsed but is not an RSA key.
class NotRSAKeyError : public errors::ErrorNode {
 public:
  std::string Message() const override { return "crypto: public key is not an RSA key"; }
};

}  // namespace crypto
