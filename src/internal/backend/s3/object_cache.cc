/*
 * Caches small object bodies and other values per Kind, keyed by object key and tagged with a
 * version string. Get hits only when the caller's version equals the stored one, so a changed
 * object misses. One mutex guards the maps of all kinds.
 */
#include "internal/backend/s3/object_cache.h"

#include <openssl/evp.h>

#include <algorithm>

namespace internal::backend::s3 {

std::optional<std::string> ObjectCache::Get(Kind kind, const std::string& key,
                                            const std::string& version) const {
  std::lock_guard lock(mu);
  const auto& kept = entries[static_cast<int>(kind)];
  auto it = kept.find(key);
  if (it == kept.end() || it->second.version != version) return std::nullopt;
  return it->second.value;
}

void ObjectCache::Put(Kind kind, const std::string& key, std::string version, std::string value) {
  std::lock_guard lock(mu);
  auto& kept = of(kind);
  // There is no eviction order: a full map of one kind is emptied whole before the new entry goes
  // in.
  if (kept.size() >= kMaxEntries) kept.clear();
  kept[key] = {std::move(version), std::move(value)};
}

void ObjectCache::Forget(const std::string& key) {
  std::lock_guard lock(mu);
  // Drops the key from the map of every kind.
  for (auto& kept : entries) kept.erase(key);
}

void ObjectCache::ForgetPrefix(const std::string& prefix) {
  std::lock_guard lock(mu);
  for (auto& kept : entries) {
    std::erase_if(kept, [&](const auto& e) { return e.first.starts_with(prefix); });
  }
}

std::string ObjectCache::ContentVersion(const std::string& etag) {
  std::string v = etag;
  // Quotes are removed, so a quoted ETag from the store and the bare hex from ETagOf give the same
  // version.
  std::erase(v, '"');
  return "e:" + v;
}

// Lowercase hex of the content's MD5 digest, two characters per byte.
std::string ObjectCache::ETagOf(const std::string& content) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(content.data(), content.size(), md, &n, EVP_md5(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string etag;
  for (unsigned int i = 0; i < n; ++i) {
    etag += kHex[md[i] >> 4];
    etag += kHex[md[i] & 15];
  }
  return etag;
}

std::string ObjectCache::ContentVersionOf(const std::string& content) {
  return ContentVersion(ETagOf(content));
}

// The "m:" prefix keeps modification-time versions apart from ETag versions, which start with
// "e:".
std::string ObjectCache::MarkerVersion(const std::string& last_modified) {
  return "m:" + last_modified;
}

}  // namespace internal::backend::s3
