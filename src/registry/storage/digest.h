// SHA-256 digests of stored files, computed while the files stream in, and their text form
// "sha256:HEX" as the stores record them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/context/context.h"
#include "platform/crypto/sha256.h"
#include "platform/errors/errors.h"
#include "registry/storage/stream.h"

namespace storage {

using Digest = crypto::Sha256::Sum;

// The name of a version's file that records the digests of its files, one "NAME sha256:HEX"
// line per file, and of the hidden directory (or key segment) of a shared store that holds one
// "sha256:HEX" record per file under the file's name.
inline constexpr std::string_view kDigestsFileName = "digests";
inline constexpr std::string_view kDigestDirName = ".sha256";

// "sha256:" followed by the lower-case hexadecimal digest.
std::string DigestText(const Digest& digest);
// The digest of a "sha256:HEX" text (surrounding white space ignored); none when malformed.
std::optional<Digest> ParseDigest(std::string_view text);

// What CopyDigest moved: the byte count and the digest of those bytes.
struct Copied {
  int64_t bytes = 0;
  Digest digest{};
};

// Copy that also digests the bytes on the way. The digest of one chunk is computed on a second
// thread while the chunk is written and the next one read, so that hashing stays off the path
// of the copy.
errors::Result<Copied> CopyDigest(const context::Context& ctx, Writer& dst, Reader& src);

}  // namespace storage
