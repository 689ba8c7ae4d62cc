// Certificates and revocation lists made for a test with OpenSSL: EC keys, a subject of the
// test's choosing, CA or client-authentication extensions, signed by a given issuer.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace testutil {

// The subject is built from every o entry, then every ou entry, then cn, each repeated value
// becoming its own entry; an empty cn leaves the CN out.
struct CertFields {
  std::string cn = "";
  std::vector<std::string> o = {};
  std::vector<std::string> ou = {};
  long serial = 1;
  // When true, the certificate gets CA basic constraints and keyCertSign/cRLSign usage, and usage
  // is ignored.
  bool ca = false;
  // The leaf's extended key usage: "clientAuth", "serverAuth", or "" for none.
  std::string usage = "clientAuth";
  // The end of validity, counted from now: days = 1 gives 86400 seconds.
  long days = 1;
};

// Both members hold their OpenSSL free function, so copies of a TestCert share the same key and
// certificate objects.
class TestCert {
 public:
  std::shared_ptr<EVP_PKEY> key;
  std::shared_ptr<X509> cert;

  std::string Der() const {
    unsigned char* out = nullptr;
    // Passing a null out pointer makes i2d_X509 allocate the buffer, which is copied and then
    // released with OPENSSL_free.
    int n = i2d_X509(cert.get(), &out);
    std::string der(reinterpret_cast<char*>(out), n);
    OPENSSL_free(out);
    return der;
  }
  std::string Pem() const {
    // BIO_get_mem_data points into the BIO's own buffer, so the string is copied before the BIO is
    // freed at scope end.
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    PEM_write_bio_X509(bio.get(), cert.get());
    char* data = nullptr;
    long n = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, n);
  }
  std::string KeyPem() const {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    long n = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, n);
  }
};

namespace detail {
// Turns a failed OpenSSL step into an exception naming that step, so a test stops at the cause.
inline void Check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("openssl: ") + what);
}
inline void AddExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // Giving both issuer and subject lets values such as "hash" be computed from the certificate's
  // public key.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  Check(ext != nullptr, "extension");
  // X509_add_ext stores its own copy, so the extension is freed here.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}
}  // namespace detail

// A certificate with these fields, signed by issuer, or self-signed when issuer is null.
inline TestCert MakeCert(const CertFields& fields, const TestCert* issuer = nullptr) {
  TestCert out;
  out.key.reset(EVP_EC_gen("P-256"), EVP_PKEY_free);
  detail::Check(out.key != nullptr, "key");
  out.cert.reset(X509_new(), X509_free);
  X509* x = out.cert.get();
  X509_set_version(x, X509_VERSION_3);
  ASN1_INTEGER_set(X509_get_serialNumber(x), fields.serial);
  // notBefore is one hour back, so the certificate is already valid when it is checked right away,
  // even on a clock a little behind.
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), fields.days * 86400);
  X509_set_pubkey(x, out.key.get());
  X509_NAME* name = X509_get_subject_name(x);
  auto add = [&](const char* field, const std::string& value) {
    X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(value.c_str()), -1, -1, 0);
  };
  for (const auto& o : fields.o) add("O", o);
  for (const auto& ou : fields.ou) add("OU", ou);
  if (!fields.cn.empty()) add("CN", fields.cn);
  // With no issuer the certificate names itself as issuer and signs with its own key.
  X509* signer_cert = issuer ? issuer->cert.get() : x;
  EVP_PKEY* signer_key = issuer ? issuer->key.get() : out.key.get();
  // The subject entries are all added before this copy, so a self-signed certificate's issuer name
  // matches its full subject.
  X509_set_issuer_name(x, X509_get_subject_name(signer_cert));
  if (fields.ca) {
    detail::AddExt(x, signer_cert, NID_basic_constraints, "critical,CA:TRUE");
    detail::AddExt(x, signer_cert, NID_key_usage, "critical,keyCertSign,cRLSign,digitalSignature");
  } else {
    detail::AddExt(x, signer_cert, NID_basic_constraints, "critical,CA:FALSE");
    if (!fields.usage.empty()) detail::AddExt(x, signer_cert, NID_ext_key_usage, fields.usage);
  }
  // The identifier hashes the public key set earlier, so that key must be in place first.
  detail::AddExt(x, signer_cert, NID_subject_key_identifier, "hash");
  // Signing comes last, because any change after it would invalidate the signature.
  detail::Check(X509_sign(x, signer_key, EVP_sha256()) > 0, "sign");
  return out;
}

// A revocation list signed by issuer listing the serial numbers, whose next update is
// next_update_seconds from now (negative: passed), in PEM form.
inline std::string MakeCRL(const TestCert& issuer, const std::vector<long>& revoked,
                           long next_update_seconds = 86400, long number = 7) {
  std::unique_ptr<X509_CRL, decltype(&X509_CRL_free)> crl(X509_CRL_new(), X509_CRL_free);
  // The version value is zero-based: 1 means a v2 revocation list, which extensions such as the
  // CRL number need.
  X509_CRL_set_version(crl.get(), 1);
  X509_CRL_set_issuer_name(crl.get(), X509_get_subject_name(issuer.cert.get()));
  // lastUpdate is a minute ago and also serves as every entry's revocation date.
  std::unique_ptr<ASN1_TIME, decltype(&ASN1_TIME_free)> last(X509_gmtime_adj(nullptr, -60),
                                                             ASN1_TIME_free);
  std::unique_ptr<ASN1_TIME, decltype(&ASN1_TIME_free)> next(
      X509_gmtime_adj(nullptr, next_update_seconds), ASN1_TIME_free);
  X509_CRL_set1_lastUpdate(crl.get(), last.get());
  X509_CRL_set1_nextUpdate(crl.get(), next.get());
  for (long serial : revoked) {
    X509_REVOKED* entry = X509_REVOKED_new();
    ASN1_INTEGER* s = ASN1_INTEGER_new();
    ASN1_INTEGER_set(s, serial);
    // The set call stores a copy of s, so s is freed; add0_revoked takes ownership of entry
    // itself.
    X509_REVOKED_set_serialNumber(entry, s);
    X509_REVOKED_set_revocationDate(entry, last.get());
    ASN1_INTEGER_free(s);
    X509_CRL_add0_revoked(crl.get(), entry);
  }
  ASN1_INTEGER* n = ASN1_INTEGER_new();
  ASN1_INTEGER_set(n, number);
  // The add1 call copies n, so the local integer is freed afterwards.
  X509_CRL_add1_ext_i2d(crl.get(), NID_crl_number, n, 0, 0);
  ASN1_INTEGER_free(n);
  // Entries are sorted by serial before signing, because sorting after the signature would change
  // the signed content.
  X509_CRL_sort(crl.get());
  detail::Check(X509_CRL_sign(crl.get(), issuer.key.get(), EVP_sha256()) > 0, "crl sign");
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  PEM_write_bio_X509_CRL(bio.get(), crl.get());
  char* data = nullptr;
  // The PEM text is copied out before the BIO and its buffer are freed.
  long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, len);
}

}  // namespace testutil
