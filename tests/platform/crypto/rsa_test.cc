/*
 * Tests RSA keys: a private key round-trips through PKCS#1 DER, and its public half through PKIX
 * and through decimal modulus and exponent strings. OAEP encryption is randomized and detects
 * tampering, and other key forms are refused. It also covers random UUIDs and bytes, and SHA-256
 * hashing both whole and streamed.
 */
#include "platform/crypto/rsa.h"

#include <gtest/gtest.h>
#include <openssl/encoder.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <set>

#include "platform/crypto/rand.h"
#include "platform/crypto/sha256.h"

namespace {

using crypto::RSAPrivateKey;
using crypto::RSAPublicKey;

// One 2048-bit key for the whole file: generating one takes a noticeable fraction of a second.
const RSAPrivateKey& Key() {
  // A function-local static, built on the first call and then shared by every test in the file.
  static const RSAPrivateKey key = *RSAPrivateKey::Generate(2048);
  return key;
}

TEST(RSA, OAEPRoundTripThroughTheTransportForms) {
  auto priv = RSAPrivateKey::ParsePKCS1(Key().MarshalPKCS1());
  ASSERT_TRUE(priv) << priv.error().Message();
  auto pub = RSAPublicKey::ParsePKIX(Key().Public().MarshalPKIX());
  ASSERT_TRUE(pub) << pub.error().Message();

  auto sealed = pub->EncryptOAEP("challenge text");
  ASSERT_TRUE(sealed);
  // A 2048-bit key gives 2048 / 8 = 256 bytes of ciphertext whatever the message length.
  EXPECT_EQ(sealed->size(), 256u);
  // Fresh randomness every time.
  EXPECT_NE(*sealed, *pub->EncryptOAEP("challenge text"));
  EXPECT_EQ(priv->DecryptOAEP(*sealed), "challenge text");

  std::string tampered = *sealed;
  // Flipping one bit of byte 10 must make decryption fail rather than return altered text.
  tampered[10] ^= 1;
  EXPECT_FALSE(priv->DecryptOAEP(tampered));
}

TEST(RSA, DecimalFormIsTheSameKey) {
  RSAPublicKey pub = Key().Public();
  EXPECT_EQ(pub.EDecimal(), "65537");
  // A 2048-bit modulus is at least 2^2047, about 10^616.2, so it has 617 decimal digits.
  EXPECT_GT(pub.NDecimal().size(), 600u);
  auto again = RSAPublicKey::FromDecimal(pub.NDecimal(), pub.EDecimal());
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(again->MarshalPKIX(), pub.MarshalPKIX());
  EXPECT_EQ(Key().DecryptOAEP(*again->EncryptOAEP("x")), "x");

  // Refused moduli: empty, one with a non-digit, one with a sign, and one with a leading zero.
  for (auto [n, e] : {std::pair{"", "65537"}, {"12a", "3"}, {"-5", "3"}, {"0123", "3"}}) {
    EXPECT_FALSE(RSAPublicKey::FromDecimal(n, e)) << n;
  }
}

// DER-encodes the whole key pair in the named structure: "type-specific" gives the PKCS#1 form,
// "PrivateKeyInfo" the PKCS#8 form; OpenSSL allocates buf, which is freed here.
std::string EncodePrivate(EVP_PKEY* key, const char* structure) {
  unsigned char* buf = nullptr;
  size_t n = 0;
  OSSL_ENCODER_CTX* ctx =
      OSSL_ENCODER_CTX_new_for_pkey(key, EVP_PKEY_KEYPAIR, "DER", structure, nullptr);
  EXPECT_EQ(OSSL_ENCODER_to_data(ctx, &buf, &n), 1);
  OSSL_ENCODER_CTX_free(ctx);
  std::string out(reinterpret_cast<char*>(buf), n);
  OPENSSL_free(buf);
  return out;
}

TEST(RSA, RefusesOtherKeyForms) {
  // Keys are handed out in PKCS#1 form; a PKCS#8 key is refused.
  EVP_PKEY* rsa = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{1024});
  ASSERT_NE(rsa, nullptr);
  EXPECT_TRUE(RSAPrivateKey::ParsePKCS1(EncodePrivate(rsa, "type-specific")));
  EXPECT_FALSE(RSAPrivateKey::ParsePKCS1(EncodePrivate(rsa, "PrivateKeyInfo")));
  EVP_PKEY_free(rsa);

  std::string der = Key().MarshalPKCS1();
  // Exact DER only: one byte short or one byte extra is refused.
  EXPECT_FALSE(RSAPrivateKey::ParsePKCS1(der.substr(0, der.size() - 1)));
  EXPECT_FALSE(RSAPrivateKey::ParsePKCS1(der + "x"));
  EXPECT_FALSE(RSAPrivateKey::ParsePKCS1("garbage"));

  EVP_PKEY* ec = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  ASSERT_NE(ec, nullptr);
  unsigned char* buf = nullptr;
  // i2d_PUBKEY writes the PKIX SubjectPublicKeyInfo form, so ParsePKIX gets a well-formed key of
  // the wrong algorithm and answers with NotRSAKeyError.
  int n = i2d_PUBKEY(ec, &buf);
  std::string ec_der(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
  OPENSSL_free(buf);
  EVP_PKEY_free(ec);
  auto parsed = RSAPublicKey::ParsePKIX(ec_der);
  ASSERT_FALSE(parsed);
  EXPECT_NE(errors::As<crypto::NotRSAKeyError>(parsed.error()), nullptr);
  EXPECT_FALSE(RSAPublicKey::ParsePKIX("garbage"));
}

TEST(Rand, UUIDsAreVersion4AndDistinct) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    auto id = crypto::NewUUIDv4();
    ASSERT_TRUE(id);
    ASSERT_EQ(id->size(), 36u);
    // In the 8-4-4-4-12 layout, index 14 is the version digit and index 19 the variant digit,
    // which must be 8, 9, a or b.
    EXPECT_EQ((*id)[14], '4');
    EXPECT_NE(std::string("89ab").find((*id)[19]), std::string::npos);
    for (size_t dash : {8, 13, 18, 23}) EXPECT_EQ((*id)[dash], '-');
    seen.insert(*id);
  }
  EXPECT_EQ(seen.size(), 100u);
  EXPECT_EQ(crypto::RandomBytes(40)->size(), 40u);
}

TEST(Sha256, HexDigest) {
  EXPECT_EQ(crypto::Sha256Hex("abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Sha256, StreamInPiecesMatchesWhole) {
  std::string data(100000, 'x');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  crypto::Sha256 h;
  // 100000 = 24 * 4093 + 1768, so the uneven pieces end with a 1768-byte one cut short by min.
  for (size_t at = 0; at < data.size(); at += 4093) {
    h.Update(data.data() + at, std::min<size_t>(4093, data.size() - at));
  }
  EXPECT_EQ(crypto::Hex(h.Final()), crypto::Sha256Hex(data));
  h.Update("abc", 3);  // starts over after Final
  EXPECT_EQ(crypto::Hex(h.Final()), crypto::Sha256Hex("abc"));
}

}  // namespace
