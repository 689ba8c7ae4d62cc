/*
 * Hashes files to SHA-256 hex and converts hex digests to and from two text forms: the HTTP Digest
 * field form sha-256=:base64: and a stored sha256:hex form. The parsers answer nullopt on
 * malformed input, and both accept only 32-byte digests.
 */
#include "client/digest.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "platform/crypto/sha256.h"
#include "platform/encoding/base64.h"
#include "platform/fsutil/fsutil.h"

namespace client {
namespace {

constexpr size_t kReadBuffer = 1 << 20;

// Odd length or any non-hex character gives nullopt; "0aFF" gives the bytes 0x0a and 0xff.
std::optional<std::string> HexDecode(std::string_view hex) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string out;
  for (size_t i = 0; i < hex.size(); i += 2) {
    int hi = nibble(hex[i]), lo = nibble(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi << 4 | lo);
  }
  return out;
}

}  // namespace

errors::Result<std::string> FileSha256(const context::Context& ctx, const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(fsutil::SysError("open", path, errno));
  crypto::Sha256 hash;
  std::vector<char> buf(kReadBuffer);
  errors::Error err;
  // The context is checked before each read, so cancellation stops within one 1 MiB buffer; EINTR
  // retries the read and n == 0 ends at end of file.
  while (!err) {
    if (ctx.Done()) {
      err = ctx.Err();
      break;
    }
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) err = fsutil::SysError("read", path, errno);
    if (n <= 0) break;
    hash.Update(buf.data(), static_cast<size_t>(n));
  }
  ::close(fd);
  if (err) return std::unexpected(err);
  return crypto::Hex(hash.Final());
}

std::string DigestField(std::string_view hex) {
  return "sha-256=:" + base64::StdEncode(HexDecode(hex).value_or("")) + ":";
}

std::optional<std::string> ParseDigestField(std::string_view field) {
  while (!field.empty()) {
    size_t comma = field.find(',');
    std::string_view member = field.substr(0, comma);
    field = comma == field.npos ? std::string_view() : field.substr(comma + 1);
    while (!member.empty() && member.front() == ' ') member.remove_prefix(1);
    while (!member.empty() && member.back() == ' ') member.remove_suffix(1);
    // Members that are not sha-256=:…: are skipped; size < 10 rejects the bare "sha-256=:", whose
    // one colon would serve as both ends.
    if (!member.starts_with("sha-256=:") || !member.ends_with(':') || member.size() < 10) continue;
    auto raw = base64::StdDecode(member.substr(9, member.size() - 10));
    // The first sha-256 member decides: bad base64 or a length other than 32 bytes gives nullopt
    // without trying later members.
    if (!raw || raw->size() != 32) return std::nullopt;
    return crypto::HexEncode(*raw);
  }
  return std::nullopt;
}

std::optional<std::string> ParseStoredDigest(std::string_view text) {
  // The hex is decoded and encoded again, so the answer always has HexEncode's letter case
  // whatever case was stored.
  if (!text.starts_with("sha256:")) return std::nullopt;
  std::string_view hex = text.substr(7);
  auto raw = HexDecode(hex);
  if (!raw || raw->size() != 32) return std::nullopt;
  return crypto::HexEncode(*raw);
}

}  // namespace client
