// SHA-256 digests of local files and the header forms the registry exchanges them in:
// "sha-256=:BASE64:" (Content-Digest of an uploaded part, Repr-Digest of a download) and
// "sha256:HEX" (the digests route).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/context/context.h"
#include "platform/errors/errors.h"

namespace client {

// The digest of the file at path, in lower-case hexadecimal, read in constant memory.
errors::Result<std::string> FileSha256(const context::Context& ctx, const std::string& path);

// "sha-256=:BASE64:" for a digest in hexadecimal.
std::string DigestField(std::string_view hex);

// The sha-256 member of a Content-Digest or Repr-Digest field ("sha-512=:..:, sha-256=:..:"),
// in hexadecimal; nullopt when the field has none or it is malformed.
std::optional<std::string> ParseDigestField(std::string_view field);

// "sha256:HEX" to HEX; nullopt for another algorithm or a malformed text.
std::optional<std::string> ParseStoredDigest(std::string_view text);

}  // namespace client
