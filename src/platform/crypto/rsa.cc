/*
 * Wraps OpenSSL 3 EVP_PKEY objects as RSA key values held in shared_ptrs with EVP_PKEY_free as
 * deleter, so copies, and the public key that Public returns, share one object. Parsing turns DER,
 * or decimal n and e, into an EVP_PKEY. Marshalling runs OpenSSL's i2d functions through the
 * two-pass Marshal helper. Each OAEP call builds its own EVP_PKEY_CTX configured by UseOAEP.
 * OpenSSL failures come back through OpenSSLError, which also empties the thread's error queue.
 */
#include "platform/crypto/rsa.h"

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/decoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "platform/crypto/openssl_error.h"
#include "platform/fmt/fmt.h"

namespace crypto {

namespace {

// Takes ownership: the key is freed when the last shared_ptr copy goes away.
std::shared_ptr<EVP_PKEY> Own(EVP_PKEY* key) { return {key, EVP_PKEY_free}; }

template <typename Encode>
std::string Marshal(EVP_PKEY* key, Encode encode) {
  // This follows the i2d convention: a null output pointer only returns the encoded length, and
  // the second call writes at p. A length of zero or less yields an empty string.
  int n = encode(key, nullptr);
  if (n <= 0) return "";
  std::string out(static_cast<size_t>(n), '\0');
  auto* p = reinterpret_cast<unsigned char*>(out.data());
  encode(key, &p);
  return out;
}

// Reads a named big-number parameter and prints it in base 10. It returns an empty string when the
// key lacks the parameter. Both the BIGNUM and the text are freed here.
std::string Decimal(EVP_PKEY* key, const char* name) {
  BIGNUM* bn = nullptr;
  if (EVP_PKEY_get_bn_param(key, name, &bn) != 1) return "";
  char* text = BN_bn2dec(bn);
  std::string out = text ? text : "";
  OPENSSL_free(text);
  BN_free(bn);
  return out;
}

// A positive decimal integer without sign, spaces or leading zeros.
errors::Result<std::unique_ptr<BIGNUM, decltype(&BN_free)>> ParseDecimal(std::string_view text) {
  std::unique_ptr<BIGNUM, decltype(&BN_free)> bn(nullptr, BN_free);
  // Accepts only non-empty text under 4096 characters with no leading zero and digits only. For
  // example, "65537" passes, while "065537", "-3" and "" fail.
  bool digits = !text.empty() && text.size() < 4096 && text[0] != '0' &&
                text.find_first_not_of("0123456789") == std::string_view::npos;
  BIGNUM* raw = nullptr;
  std::string copy(text);
  // BN_dec2bn returns the count of digits it consumed, so matching copy.size() confirms the whole
  // text became the number.
  if (!digits || BN_dec2bn(&raw, copy.c_str()) != static_cast<int>(copy.size())) {
    BN_free(raw);
    return std::unexpected(errors::New(fmt::Sprintf("crypto: invalid RSA key number %q", text)));
  }
  bn.reset(raw);
  return bn;
}

using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)>;

// Sets RSA-OAEP with SHA-256 for the hash and MGF1 on a context made ready for en- or decryption.
bool UseOAEP(EVP_PKEY_CTX* ctx) {
  return EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING) == 1 &&
         EVP_PKEY_CTX_set_rsa_oaep_md(ctx, EVP_sha256()) == 1 &&
         EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, EVP_sha256()) == 1;
}

}  // namespace

errors::Result<RSAPublicKey> RSAPublicKey::ParsePKIX(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  // d2i_PUBKEY advances p past what it parsed. Owning the key at once frees it on either early
  // return below.
  EVP_PKEY* key = d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size()));
  if (!key) return std::unexpected(OpenSSLError("crypto: parsing the public key"));
  auto owned = Own(key);
  // If p stops short of the end, bytes follow the key, and the input is refused.
  if (p != reinterpret_cast<const unsigned char*>(der.data() + der.size())) {
    return std::unexpected(errors::New("crypto: trailing data after the public key"));
  }
  if (!EVP_PKEY_is_a(key, "RSA")) return std::unexpected(errors::Make<NotRSAKeyError>());
  return RSAPublicKey(std::move(owned));
}

errors::Result<RSAPublicKey> RSAPublicKey::FromDecimal(std::string_view n, std::string_view e) {
  auto nb = ParseDecimal(n);
  if (!nb) return std::unexpected(nb.error());
  auto eb = ParseDecimal(e);
  if (!eb) return std::unexpected(eb.error());
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM* params = nullptr;
  EVP_PKEY* key = nullptr;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
  // Each step runs only if the one before it succeeded. params is assigned inside the chain so the
  // cleanup below frees whatever was built, on both paths.
  bool ok = bld && ctx && OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, nb->get()) == 1 &&
            OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, eb->get()) == 1 &&
            (params = OSSL_PARAM_BLD_to_param(bld)) != nullptr &&
            EVP_PKEY_fromdata_init(ctx) == 1 &&
            EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params) == 1;
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  EVP_PKEY_CTX_free(ctx);
  if (!ok) {
    // Only the failure path frees key; on success ownership passes to the returned value.
    EVP_PKEY_free(key);
    return std::unexpected(OpenSSLError("crypto: building the public key"));
  }
  return RSAPublicKey(Own(key));
}

std::string RSAPublicKey::MarshalPKIX() const { return Marshal(key_.get(), i2d_PUBKEY); }
std::string RSAPublicKey::NDecimal() const { return Decimal(key_.get(), OSSL_PKEY_PARAM_RSA_N); }
std::string RSAPublicKey::EDecimal() const { return Decimal(key_.get(), OSSL_PKEY_PARAM_RSA_E); }

errors::Result<std::string> RSAPublicKey::EncryptOAEP(std::string_view plaintext) const {
  // Each call gets its own context, so the shared key carries no per-call settings. The first
  // EVP_PKEY_encrypt, with a null output, gives the buffer size in n. The second writes and sets n
  // to the real length, hence the resize.
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key_.get(), nullptr), EVP_PKEY_CTX_free);
  size_t n = 0;
  const auto* in = reinterpret_cast<const unsigned char*>(plaintext.data());
  if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) != 1 || !UseOAEP(ctx.get()) ||
      EVP_PKEY_encrypt(ctx.get(), nullptr, &n, in, plaintext.size()) != 1) {
    return std::unexpected(OpenSSLError("crypto: RSA-OAEP encryption"));
  }
  std::string out(n, '\0');
  if (EVP_PKEY_encrypt(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &n, in,
                       plaintext.size()) != 1) {
    return std::unexpected(OpenSSLError("crypto: RSA-OAEP encryption"));
  }
  out.resize(n);
  return out;
}

errors::Result<RSAPrivateKey> RSAPrivateKey::Generate(int bits) {
  // The bit size is the one extra argument EVP_PKEY_Q_keygen takes for the "RSA" type.
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(bits));
  if (!key) return std::unexpected(OpenSSLError("crypto: generating an RSA key"));
  return RSAPrivateKey(Own(key));
}

namespace {

// Whether der is a sequence whose second member is an INTEGER: the modulus of a PKCS#1
// RSAPrivateKey, where a PKCS#8 PrivateKeyInfo has its algorithm identifier.
bool LooksLikePKCS1(std::string_view der) {
  // The whole input is parsed as a generic sequence just to inspect member 1; the parsed sequence
  // and its members are freed before returning.
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  ASN1_SEQUENCE_ANY* seq = d2i_ASN1_SEQUENCE_ANY(nullptr, &p, static_cast<long>(der.size()));
  if (!seq) return false;
  bool ok =
      sk_ASN1_TYPE_num(seq) >= 2 && ASN1_TYPE_get(sk_ASN1_TYPE_value(seq, 1)) == V_ASN1_INTEGER;
  sk_ASN1_TYPE_pop_free(seq, ASN1_TYPE_free);
  return ok;
}

}  // namespace

errors::Result<RSAPrivateKey> RSAPrivateKey::ParsePKCS1(std::string_view der) {
  // Refuses PKCS#8 and other shapes up front, so only an RSAPrivateKey structure reaches the
  // type-specific decoder.
  if (!LooksLikePKCS1(der)) {
    return std::unexpected(errors::New("crypto: not a PKCS#1 RSA private key"));
  }
  EVP_PKEY* key = nullptr;
  OSSL_DECODER_CTX* dctx = OSSL_DECODER_CTX_new_for_pkey(&key, "DER", "type-specific", "RSA",
                                                         EVP_PKEY_KEYPAIR, nullptr, nullptr);
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  size_t left = der.size();
  // left counts unconsumed bytes, so any trailing data fails. A null key after decoding is also
  // treated as failure.
  bool ok = dctx && OSSL_DECODER_from_data(dctx, &p, &left) == 1 && left == 0;
  OSSL_DECODER_CTX_free(dctx);
  if (!ok || !key) {
    EVP_PKEY_free(key);
    return std::unexpected(OpenSSLError("crypto: parsing the PKCS#1 private key"));
  }
  return RSAPrivateKey(Own(key));
}

// For an RSA key, i2d_PrivateKey writes the type-specific form, the PKCS#1 RSAPrivateKey.
std::string RSAPrivateKey::MarshalPKCS1() const { return Marshal(key_.get(), i2d_PrivateKey); }

// No key material is copied; the public key holds another reference to the same EVP_PKEY.
RSAPublicKey RSAPrivateKey::Public() const {
  // The private key's object also answers every public operation.
  return RSAPublicKey(key_);
}

errors::Result<std::string> RSAPrivateKey::DecryptOAEP(std::string_view ciphertext) const {
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key_.get(), nullptr), EVP_PKEY_CTX_free);
  size_t n = 0;
  const auto* in = reinterpret_cast<const unsigned char*>(ciphertext.data());
  // This uses the same two-pass sizing as EncryptOAEP. The first pass gives an upper bound, and
  // the second sets n to the true plaintext length.
  if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) != 1 || !UseOAEP(ctx.get()) ||
      EVP_PKEY_decrypt(ctx.get(), nullptr, &n, in, ciphertext.size()) != 1) {
    return std::unexpected(OpenSSLError("crypto: RSA-OAEP decryption"));
  }
  std::string out(n, '\0');
  if (EVP_PKEY_decrypt(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &n, in,
                       ciphertext.size()) != 1) {
    return std::unexpected(OpenSSLError("crypto: RSA-OAEP decryption"));
  }
  out.resize(n);
  return out;
}

}  // namespace crypto
