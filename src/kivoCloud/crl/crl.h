// The certificate revocation check of client certificates: NewCRLHandler loads a revocation
// list once and answers the check that the TLS server runs over every certificate a peer
// presents (leaf and intermediates alike) during the handshake.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/errors.h"

namespace kivoCloud::crl {

extern const errors::Error ErrDecodePEM;                   // "failed to decode PEM"
extern const errors::Error ErrMultipleBlocksInPEM;         // "multiple blocks in PEM"
extern const errors::Error ErrParseCRL;                    // "failed to parse"
extern const errors::Error ErrExpired;                     // "expired"
extern const errors::Error ErrParseCACertificate;          // "failed to parse CA certificate"
extern const errors::Error ErrDecodeCAPEM;                 // "failed to decode CA PEM"
extern const errors::Error ErrSigningCertificateNotFound;  // "not found"
extern const errors::Error ErrParsePeerCertificate;        // "failed to parse peer certificate"
extern const errors::Error ErrPeerCertificateRevoked;      // "peer certificate revoked"

// The TLS server's extra peer check: the raw certificates the peer presented (DER, leaf first)
// and the verified chains (not used here); an error aborts the handshake. Thread-safe.
using VerifyPeerCertificate =
    std::function<errors::Error(const std::vector<std::string>& rawCerts,
                                const std::vector<std::vector<std::string>>& verifiedChains)>;

// Loads the list in crlFile (one PEM block), which one of the certificates of caCertPEM must
// have signed and whose next update must not have passed, logs what was loaded, and answers the
// check that refuses a certificate whose serial number the list names.
errors::Result<VerifyPeerCertificate> NewCRLHandler(std::string_view crlFile,
                                                    std::string_view caCertPEM);

}  // namespace kivoCloud::crl
