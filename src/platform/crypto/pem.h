// PEM blocks: "-----BEGIN TYPE-----", base64 data, "-----END TYPE-----".
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace crypto {

struct PEMBlock {
  std::string Type;   // "CERTIFICATE", "X509 CRL", ...
  std::string Bytes;  // the decoded data (DER)
};

// The first PEM block of data, anything before it skipped; nullopt when there is none. rest
// (when given) gets what follows the block's end line and its line break, or all of data when
// no block was found.
std::optional<PEMBlock> DecodePEM(std::string_view data, std::string_view* rest = nullptr);

// The block as PEM text.
std::string EncodePEM(const PEMBlock& block);

}  // namespace crypto
