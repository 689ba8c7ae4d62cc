// The digest fields of RFC 9530 with the one algorithm the registry speaks, "sha-256":
// Content-Digest on uploaded parts, Repr-Digest on downloads.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace http_common {

// The bytes of the "sha-256" member of a Content-Digest (or Repr-Digest) field value, a
// dictionary such as `sha-512=:...:, sha-256=:BASE64:`. None when the field has no such member;
// empty when the member is there but not a byte sequence of valid base64 (it then matches no
// digest).
std::optional<std::string> Sha256Member(std::string_view field);

// The field value `sha-256=:BASE64:` for the digest's bytes.
std::string Sha256Field(std::string_view digest);

}  // namespace http_common
