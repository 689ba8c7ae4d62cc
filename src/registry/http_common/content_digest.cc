/*
 * Reads and writes the sha-256 member of digest fields. Sha256Member splits the dictionary on
 * commas, skips members with any other key, and decodes the colon-wrapped base64 of the first
 * sha-256 member. Sha256Field builds the field from raw digest bytes.
 */
#include "registry/http_common/content_digest.h"

#include "platform/encoding/base64.h"

namespace http_common {

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::optional<std::string> Sha256Member(std::string_view field) {
  // start may equal field.size(), so an empty last member after a trailing comma is still visited.
  // For "a," the members are "a" and "", and start then becomes 3, which ends the loop.
  for (size_t start = 0; start <= field.size();) {
    size_t end = field.find(',', start);
    if (end == std::string_view::npos) end = field.size();
    std::string_view member = trim(field.substr(start, end - start));
    start = end + 1;
    size_t eq = member.find('=');
    if (eq == std::string_view::npos || trim(member.substr(0, eq)) != "sha-256") continue;
    std::string_view value = trim(member.substr(eq + 1));
    // Parameters of the member (";key=value") say nothing about the bytes.
    value = trim(value.substr(0, value.find(';')));
    // The first sha-256 member decides the answer: a value not wrapped in colons returns empty at
    // once instead of searching for a later member.
    if (value.size() < 2 || value.front() != ':' || value.back() != ':') return std::string();
    return base64::StdDecode(value.substr(1, value.size() - 2)).value_or(std::string());
  }
  return std::nullopt;
}

std::string Sha256Field(std::string_view digest) {
  return "sha-256=:" + base64::StdEncode(digest) + ":";
}

}  // namespace http_common
