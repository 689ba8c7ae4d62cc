/*
 * Wraps OpenSSL X509 and X509_CRL objects in shared_ptr-holding Certificate and RevocationList
 * values and reads their fields. The anonymous-namespace helpers turn OpenSSL's ASN.1 times,
 * names, serials and signatures into standard types. Verify builds a throwaway X509_STORE from the
 * options' roots plus a stack of intermediates and runs X509_verify_cert. It returns the verified
 * chain, with each certificate's reference count raised so it outlives the store. Revocation lists
 * are checked against an issuing certificate with CheckSignatureFrom and against a certificate's
 * serial with Lists.
 */
#include "platform/crypto/x509.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <ctime>

#include "platform/crypto/openssl_error.h"

namespace crypto {
namespace {

std::string Hex(const unsigned char* data, size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    out += kDigits[data[i] >> 4];
    out += kDigits[data[i] & 15];
  }
  return out;
}

// ASN1_TIME_to_tm yields UTC fields, and timegm converts them without applying the local zone. A
// null or unconvertible time gives a default-constructed Time.
Time ToTime(const ASN1_TIME* t) {
  std::tm tm{};
  if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) return Time{};
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

std::vector<std::string> NameEntries(const X509_NAME* name, int nid) {
  std::vector<std::string> out;
  // A start position of -1 finds the first matching entry, and passing i finds the next one after
  // i; -1 ends the loop. Entries that fail UTF-8 conversion are skipped, so the result can be
  // shorter than the count of entries.
  for (int i = X509_NAME_get_index_by_NID(name, nid, -1); i >= 0;
       i = X509_NAME_get_index_by_NID(name, nid, i)) {
    const ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, i));
    unsigned char* utf8 = nullptr;
    int n = ASN1_STRING_to_UTF8(&utf8, data);
    if (n < 0) continue;
    out.emplace_back(reinterpret_cast<char*>(utf8), n);
    OPENSSL_free(utf8);
  }
  return out;
}

std::string NameText(const X509_NAME* name) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  // Uses the RFC 2253 form, such as "CN=a,O=b", with ASN1_STRFLGS_ESC_MSB cleared so bytes above
  // 0x7f are written as they are rather than escaped.
  if (!bio || X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB) < 0) {
    return "";
  }
  char* out = nullptr;
  long n = BIO_get_mem_data(bio.get(), &out);
  return std::string(out, n);
}

std::string SerialHexOf(const ASN1_INTEGER* serial) {
  std::unique_ptr<BIGNUM, decltype(&BN_free)> bn(ASN1_INTEGER_to_BN(serial, nullptr), BN_free);
  if (!bn) return "";
  // BN_bn2bin writes the magnitude big-endian without leading zeros: serial 256 gives "0100", and
  // serial 0 gives "".
  std::string bytes(BN_num_bytes(bn.get()), '\0');
  BN_bn2bin(bn.get(), reinterpret_cast<unsigned char*>(bytes.data()));
  return Hex(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

using StackOfX509 = std::unique_ptr<STACK_OF(X509), void (*)(STACK_OF(X509)*)>;

StackOfX509 NewStack(const CertPool& pool) {
  // The stack only borrows the pointers: sk_X509_free releases the stack, while the pool's
  // Certificates keep owning each X509.
  StackOfX509 stack(sk_X509_new_null(), [](STACK_OF(X509) * s) { sk_X509_free(s); });
  for (const Certificate& c : pool) sk_X509_push(stack.get(), c.get());
  return stack;
}

}  // namespace

errors::Result<Certificate> Certificate::Parse(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (x == nullptr) return std::unexpected(OpenSSLError("x509: malformed certificate"));
  if (p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
    X509_free(x);
    return std::unexpected(errors::New("x509: trailing data"));
  }
  return Certificate(std::shared_ptr<X509>(x, X509_free));
}

std::string Certificate::Raw() const {
  unsigned char* out = nullptr;
  int n = i2d_X509(x509_.get(), &out);
  if (n < 0) return "";
  std::string raw(reinterpret_cast<char*>(out), n);
  OPENSSL_free(out);
  return raw;
}

std::string Certificate::SubjectCommonName() const {
  auto names = NameEntries(X509_get_subject_name(x509_.get()), NID_commonName);
  return names.empty() ? "" : names.front();
}
std::vector<std::string> Certificate::SubjectOrganizations() const {
  return NameEntries(X509_get_subject_name(x509_.get()), NID_organizationName);
}
std::vector<std::string> Certificate::SubjectOrganizationalUnits() const {
  return NameEntries(X509_get_subject_name(x509_.get()), NID_organizationalUnitName);
}
std::string Certificate::Subject() const { return NameText(X509_get_subject_name(x509_.get())); }
std::string Certificate::Issuer() const { return NameText(X509_get_issuer_name(x509_.get())); }
std::string Certificate::SerialHex() const {
  return SerialHexOf(X509_get0_serialNumber(x509_.get()));
}
Time Certificate::NotBefore() const { return ToTime(X509_get0_notBefore(x509_.get())); }
Time Certificate::NotAfter() const { return ToTime(X509_get0_notAfter(x509_.get())); }
std::string Certificate::SignatureHex() const {
  const ASN1_BIT_STRING* sig = nullptr;
  X509_get0_signature(&sig, nullptr, x509_.get());
  return sig == nullptr ? "" : Hex(sig->data, sig->length);
}

errors::Result<std::vector<std::vector<Certificate>>> Verify(const Certificate& leaf,
                                                             const VerifyOptions& opts) {
  std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(X509_STORE_new(), X509_STORE_free);
  std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> ctx(X509_STORE_CTX_new(),
                                                                      X509_STORE_CTX_free);
  if (!store || !ctx) return std::unexpected(OpenSSLError("x509: out of memory"));
  for (const Certificate& root : opts.Roots) X509_STORE_add_cert(store.get(), root.get());
  // Any certificate of the pool ends a chain, as a trusted root does.
  X509_STORE_set_flags(store.get(), X509_V_FLAG_PARTIAL_CHAIN);
  // untrusted must stay alive until X509_verify_cert returns, which it does as a local of this
  // function.
  StackOfX509 untrusted = NewStack(opts.Intermediates);
  if (X509_STORE_CTX_init(ctx.get(), store.get(), leaf.get(), untrusted.get()) != 1) {
    return std::unexpected(OpenSSLError("x509: cannot start verification"));
  }
  // A purpose is set only when ClientAuth is asked for; otherwise the context keeps OpenSSL's
  // default.
  if (opts.ClientAuth) X509_STORE_CTX_set_purpose(ctx.get(), X509_PURPOSE_SSL_CLIENT);
  if (X509_verify_cert(ctx.get()) != 1) {
    // The reason is read from the context, not the queue. The queue is cleared so it does not leak
    // into a later OpenSSLError. The message reads, for example, "x509: certificate has expired".
    int code = X509_STORE_CTX_get_error(ctx.get());
    ERR_clear_error();
    return std::unexpected(
        errors::New(std::string("x509: ") + X509_verify_cert_error_string(code)));
  }
  std::vector<Certificate> chain;
  // The context owns this chain and frees it with ctx, so each entry gets its own reference before
  // being wrapped.
  STACK_OF(X509)* verified = X509_STORE_CTX_get0_chain(ctx.get());
  for (int i = 0; i < sk_X509_num(verified); ++i) {
    X509* x = sk_X509_value(verified, i);
    X509_up_ref(x);
    chain.push_back(Certificate(std::shared_ptr<X509>(x, X509_free)));
  }
  // The outer vector always holds exactly one chain.
  return std::vector<std::vector<Certificate>>{std::move(chain)};
}

errors::Result<RevocationList> RevocationList::Parse(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509_CRL* crl = d2i_X509_CRL(nullptr, &p, static_cast<long>(der.size()));
  if (crl == nullptr) return std::unexpected(OpenSSLError("x509: malformed crl"));
  // Any bytes after the CRL make parsing fail, as in Certificate::Parse.
  if (p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
    X509_CRL_free(crl);
    return std::unexpected(errors::New("x509: trailing data"));
  }
  return RevocationList(std::shared_ptr<X509_CRL>(crl, X509_CRL_free));
}

std::optional<std::string> RevocationList::Number() const {
  // X509_CRL_get_ext_d2i returns a freshly decoded copy, which the unique_ptr frees. It is null
  // when the CRL has no CRL-number extension.
  std::unique_ptr<ASN1_INTEGER, decltype(&ASN1_INTEGER_free)> number(
      static_cast<ASN1_INTEGER*>(
          X509_CRL_get_ext_d2i(crl_.get(), NID_crl_number, nullptr, nullptr)),
      ASN1_INTEGER_free);
  if (!number) return std::nullopt;
  std::unique_ptr<BIGNUM, decltype(&BN_free)> bn(ASN1_INTEGER_to_BN(number.get(), nullptr),
                                                 BN_free);
  // The number comes back as decimal text, for example "42".
  char* text = bn ? BN_bn2dec(bn.get()) : nullptr;
  if (text == nullptr) return std::nullopt;
  std::string out(text);
  OPENSSL_free(text);
  return out;
}

Time RevocationList::ThisUpdate() const { return ToTime(X509_CRL_get0_lastUpdate(crl_.get())); }

std::optional<Time> RevocationList::NextUpdate() const {
  const ASN1_TIME* next = X509_CRL_get0_nextUpdate(crl_.get());
  // nextUpdate is optional in a CRL. Absence gives nullopt, while a present but unconvertible time
  // gives a default Time through ToTime.
  if (next == nullptr) return std::nullopt;
  return ToTime(next);
}

std::string RevocationList::SignatureHex() const {
  const ASN1_BIT_STRING* sig = nullptr;
  X509_CRL_get0_signature(crl_.get(), &sig, nullptr);
  return sig == nullptr ? "" : Hex(sig->data, sig->length);
}

errors::Error RevocationList::CheckSignatureFrom(const Certificate& parent) const {
  X509* x = parent.get();
  // The checks run in order. A v3 parent without basicConstraints is refused, then one whose
  // basicConstraints is not CA, then one whose keyUsage lacks cRLSign. A v1 parent has no
  // extension flags, so it goes straight to the signature check.
  uint32_t flags = X509_get_extension_flags(x);
  if (X509_get_version(x) == X509_VERSION_3 && !(flags & EXFLAG_BCONS)) {
    return errors::New(
        "x509: invalid signature: parent certificate cannot sign this kind of "
        "certificate");
  }
  if ((flags & EXFLAG_BCONS) && !(flags & EXFLAG_CA)) {
    return errors::New("x509: invalid signature: parent certificate is not a CA");
  }
  if ((flags & EXFLAG_KUSAGE) && !(X509_get_key_usage(x) & KU_CRL_SIGN)) {
    return errors::New(
        "x509: invalid signature: parent certificate cannot sign revocation "
        "lists");
  }
  // The key is borrowed from the certificate and not freed. A missing key and a bad signature give
  // the same error, and the queue is cleared.
  EVP_PKEY* key = X509_get0_pubkey(x);
  if (key == nullptr || X509_CRL_verify(crl_.get(), key) != 1) {
    ERR_clear_error();
    return errors::New("x509: invalid signature");
  }
  return {};
}

bool RevocationList::Lists(const Certificate& cert) const {
  const ASN1_INTEGER* serial = X509_get0_serialNumber(cert.get());
  STACK_OF(X509_REVOKED)* revoked = X509_CRL_get_REVOKED(crl_.get());
  // Matches on serial number alone by a linear scan; a list with no revoked entries gives false.
  for (int i = 0; i < sk_X509_REVOKED_num(revoked); ++i) {
    const X509_REVOKED* entry = sk_X509_REVOKED_value(revoked, i);
    if (ASN1_INTEGER_cmp(X509_REVOKED_get0_serialNumber(entry), serial) == 0) return true;
  }
  return false;
}

}  // namespace crypto
