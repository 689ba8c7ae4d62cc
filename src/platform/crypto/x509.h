// X.509 certificates over OpenSSL: parsing, the subject fields the service reads, chain
// verification against a pool of trusted certificates, and certificate revocation lists.
// Values are immutable and cheap to copy; every call is thread-safe.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/errors.h"

typedef struct x509_st X509;
typedef struct X509_crl_st X509_CRL;

namespace crypto {

using Time = std::chrono::system_clock::time_point;

class Certificate {
 public:
  // Parses one DER-encoded certificate.
  static errors::Result<Certificate> Parse(std::string_view der);

  std::string Raw() const;  // DER
  // The first common name of the subject, "" when it has none.
  std::string SubjectCommonName() const;
  std::vector<std::string> SubjectOrganizations() const;
  std::vector<std::string> SubjectOrganizationalUnits() const;
  // Distinguished names in their RFC 2253 text form ("CN=leaf,O=Kivo").
  std::string Subject() const;
  std::string Issuer() const;
  // The serial number as lower-case hexadecimal of its big-endian bytes.
  std::string SerialHex() const;
  Time NotBefore() const;
  Time NotAfter() const;
  // The signature in lower-case hexadecimal.
  std::string SignatureHex() const;

  X509* get() const { return x509_.get(); }

 private:
  friend errors::Result<std::vector<std::vector<Certificate>>> Verify(const Certificate&,
                                                                      const struct VerifyOptions&);
  explicit Certificate(std::shared_ptr<X509> x509) : x509_(std::move(x509)) {}
  std::shared_ptr<X509> x509_;
};

// A set of certificates: the trusted roots or the intermediates of one verification.
using CertPool = std::vector<Certificate>;

struct VerifyOptions {
  CertPool Roots;  // every certificate here is trusted as the end of a chain
  CertPool Intermediates;
  bool ClientAuth = false;  // the leaf must be usable for TLS client authentication
};

// Verifies leaf at the current time; answers the verified chains, each leaf first, or an error
// "x509: ..." saying why the leaf is not trusted.
errors::Result<std::vector<std::vector<Certificate>>> Verify(const Certificate& leaf,
                                                             const VerifyOptions& opts);

// A certificate revocation list.
class RevocationList {
 public:
  // Parses one DER-encoded list.
  static errors::Result<RevocationList> Parse(std::string_view der);

  // The CRL number in decimal, nullopt when the list has none.
  std::optional<std::string> Number() const;
  Time ThisUpdate() const;
  // nullopt when the list names no next update.
  std::optional<Time> NextUpdate() const;
  std::string SignatureHex() const;
  // Empty when parent signed this list (parent must be a CA allowed to sign lists).
  errors::Error CheckSignatureFrom(const Certificate& parent) const;
  // Whether cert's serial number is listed (serial numbers only; issuers are not compared).
  bool Lists(const Certificate& cert) const;

 private:
  explicit RevocationList(std::shared_ptr<X509_CRL> crl) : crl_(std::move(crl)) {}
  std::shared_ptr<X509_CRL> crl_;
};

}  // namespace crypto
