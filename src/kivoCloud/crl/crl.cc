/*
 * NewCRLHandler builds the check in order: LoadList decodes and parses the one PEM block and
 * refuses an expired list, FindSigner picks from the CA bundle the first certificate whose
 * signature check on the list passes, and LogLoaded records both. The check it returns keeps its
 * own copy of the list and needs nothing else afterwards.
 */
#include "kivoCloud/crl/crl.h"

#include <chrono>

#include "klog/klog.h"
#include "platform/crypto/pem.h"
#include "platform/crypto/x509.h"
#include "platform/fmt/fmt.h"
#include "platform/timefmt/timefmt.h"

namespace kivoCloud::crl {

const errors::Error ErrDecodePEM = errors::New("failed to decode PEM");
const errors::Error ErrMultipleBlocksInPEM = errors::New("multiple blocks in PEM");
const errors::Error ErrParseCRL = errors::New("failed to parse");
const errors::Error ErrExpired = errors::New("expired");
const errors::Error ErrParseCACertificate = errors::New("failed to parse CA certificate");
const errors::Error ErrDecodeCAPEM = errors::New("failed to decode CA PEM");
const errors::Error ErrSigningCertificateNotFound = errors::New("not found");
const errors::Error ErrParsePeerCertificate = errors::New("failed to parse peer certificate");
const errors::Error ErrPeerCertificateRevoked = errors::New("peer certificate revoked");

namespace {

errors::Result<crypto::RevocationList> LoadList(std::string_view crlFile) {
  std::string_view rest;
  auto block = crypto::DecodePEM(crlFile, &rest);
  if (!block) return std::unexpected(ErrDecodePEM);
  // Any text left after the first block is refused, so the file must hold exactly one block.
  if (!rest.empty()) return std::unexpected(ErrMultipleBlocksInPEM);
  auto list = crypto::RevocationList::Parse(block->Bytes);
  if (!list) return std::unexpected(fmt::Errorf("%w: %v", ErrParseCRL, list.error()));
  std::optional<crypto::Time> next = list->NextUpdate();
  // A list without a next update counts as expired, as one whose next update has passed.
  if (!next || *next < std::chrono::system_clock::now()) return std::unexpected(ErrExpired);
  return list;
}

errors::Result<crypto::Certificate> FindSigner(const crypto::RevocationList& list,
                                               std::string_view caCertPEM) {
  std::string_view rest = caCertPEM;
  for (int index = 0;; ++index) {
    // Blocks are decoded one by one from what the previous step left; the loop ends at the first
    // text that no longer decodes, and index names a failing block counting from 0.
    auto block = crypto::DecodePEM(rest, &rest);
    if (!block) break;
    auto cert = crypto::Certificate::Parse(block->Bytes);
    if (!cert) {
      return std::unexpected(
          fmt::Errorf("%w: block %d: %v", ErrParseCACertificate, index, cert.error()));
    }
    // An empty result from the signature check means this certificate signed the list; the first
    // such one is returned and later blocks are not read.
    if (!list.CheckSignatureFrom(*cert)) return *cert;
  }
  // Undecodable text after the last block gives a decode error instead of not found.
  if (!rest.empty()) return std::unexpected(ErrDecodeCAPEM);
  return std::unexpected(ErrSigningCertificateNotFound);
}

void LogLoaded(const crypto::RevocationList& list, const crypto::Certificate& ca) {
  // NextUpdate can be dereferenced because LoadList refused a list without one; a list without a
  // number shows "<nil>".
  klog::Info("Loaded certificate revocation list:\nNumber: " + list.Number().value_or("<nil>") +
             "\n" + "Issue date: " + timefmt::String(list.ThisUpdate()) + "\n" +
             "Valid till: " + timefmt::String(*list.NextUpdate()) + "\n" +
             "Signature: " + list.SignatureHex() + "\n" + "CA Issuer: " + ca.Issuer() + "\n" +
             "CA Issue date: " + timefmt::String(ca.NotBefore()) + "\n" +
             "CA Valid till: " + timefmt::String(ca.NotAfter()) + "\n" +
             "CA Serial Number: " + ca.SerialHex() + "\n" + "CA Signature: " + ca.SignatureHex());
}

}  // namespace

errors::Result<VerifyPeerCertificate> NewCRLHandler(std::string_view crlFile,
                                                    std::string_view caCertPEM) {
  auto list = LoadList(crlFile);
  if (!list) {
    return std::unexpected(fmt::Errorf("certificate revocation list: %w", list.error()));
  }
  auto signer = FindSigner(*list, caCertPEM);
  if (!signer) return std::unexpected(fmt::Errorf("signing certificate: %w", signer.error()));
  LogLoaded(*list, *signer);
  // The list is captured by value and the verified chains are ignored; every presented certificate
  // is checked, and one that does not parse fails the handshake even if the list would not name
  // it.
  return [list = *list](const std::vector<std::string>& rawCerts,
                        const std::vector<std::vector<std::string>>&) -> errors::Error {
    for (const std::string& raw : rawCerts) {
      auto cert = crypto::Certificate::Parse(raw);
      if (!cert) return fmt::Errorf("%w: %v", ErrParsePeerCertificate, cert.error());
      // Only the first listed certificate is logged and returned.
      if (!list.Lists(*cert)) continue;
      errors::Error err =
          fmt::Errorf("%w: serial %s; issuer: %s; subject: %s; validity not after %s",
                      ErrPeerCertificateRevoked, cert->SerialHex(), cert->Issuer(), cert->Subject(),
                      timefmt::String(cert->NotAfter()));
      klog::Info(err.Message());
      return err;
    }
    return {};
  };
}

}  // namespace kivoCloud::crl
