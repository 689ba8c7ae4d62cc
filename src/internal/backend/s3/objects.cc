/*
 * Implements Bucket's small-object operations over the S3 client and keeps the optional
 * ObjectCache in step with them. Read files content under the entity tag the get returned, and
 * Write files it under the MD5-derived version; both Write and Mark forget the key before their
 * request. ListedRead and ListedMarkTime look in the cache under the version a listing showed and
 * fall back to Read or MarkTime, which refill it. A marker's own time is kept in its metadata in
 * nanoseconds, and Remember lists a fresh marker to file that time under its listed last-modified.
 */
#include "internal/backend/s3/objects.h"

#include "platform/fmt/fmt.h"
#include "platform/strconv/strconv.h"
#include "platform/timefmt/timefmt.h"
#include "registry/storage/errors.h"

namespace internal::backend::s3 {

namespace {
// The metadata that carries a marker's recorded time, in nanoseconds since the epoch.
constexpr char kTimeMeta[] = "mtime-ns";
// 65535 bytes; SplitLines stops at the first line longer than this.
constexpr size_t kMaxLineLength = 64 * 1024 - 1;
// How a marker's time is kept in the cache: nanoseconds since the epoch, as text.
std::string timeText(storage::Time t) {
  // Decimal nanoseconds since the epoch, which ListedMarkTime parses back with stoll; for example,
  // one and a half seconds after the epoch gives "1500000000".
  return std::to_string(
      std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count());
}
}  // namespace

// Callers test for this with errors::As<storage::NotFoundError>, as GetArch and Tag do.
errors::Error ObjectNotFound(const std::string& key) {
  return errors::Make<storage::NotFoundError>(fmt::Sprintf("object %q doesnt exist", key));
}

errors::Result<std::string> Bucket::Read(const context::Context& ctx,
                                         const std::string& key) const {
  std::string content;
  // Each chunk is appended, so content ends up holding the whole object; returning an empty Error
  // lets the transfer go on.
  auto got = client->GetObject(ctx, name, key, [&](const char* data, size_t n) {
    content.append(data, n);
    return errors::Error();
  });
  if (!got) {
    // A missing object becomes ObjectNotFound so that callers can branch on
    // storage::NotFoundError; every other error is passed on as it came.
    if (::s3::IsNotFound(got.error())) return std::unexpected(ObjectNotFound(key));
    return std::unexpected(got.error());
  }
  // Without an entity tag there is no version to file the content under, so nothing is cached.
  if (cache && !got->ETag.empty()) {
    cache->Put(ObjectCache::Kind::kContent, key, ObjectCache::ContentVersion(got->ETag), content);
  }
  return content;
}

errors::Result<std::string> Bucket::ListedRead(const context::Context& ctx,
                                               const ::s3::ListedObject& listed) const {
  // An empty object is answered with "" without a request or a cache lookup.
  if (listed.Size == 0) return "";
  if (cache) {
    // This is a hit only when the cache holds exactly the version the listing showed; a later
    // write changes the entity tag and misses.
    if (auto hit = cache->Get(ObjectCache::Kind::kContent, listed.Key,
                              ObjectCache::ContentVersion(listed.ETag))) {
      return *hit;
    }
  }
  // On a miss, Read fetches the object and files it under the tag the get returns, which may be
  // newer than the listed one.
  return Read(ctx, listed.Key);
}

errors::Result<std::optional<storage::Time>> Bucket::ListedMarkTime(
    const context::Context& ctx, const ::s3::ListedObject& listed, bool records_time) const {
  if (!records_time) {
    // If the listed time does not parse, control falls through to the cache and head path below,
    // as for a marker that records its own time.
    if (auto t = timefmt::Parse(listed.LastModified)) {
      return std::chrono::time_point_cast<storage::Time::duration>(*t);
    }
  }
  const std::string version = ObjectCache::MarkerVersion(listed.LastModified);
  // With no listed last-modified there is no version to file under, so the cache is skipped both
  // here and after the head.
  if (cache && !listed.LastModified.empty()) {
    if (auto hit = cache->Get(ObjectCache::Kind::kTime, listed.Key, version)) {
      return storage::Time(std::chrono::duration_cast<storage::Time::duration>(
          std::chrono::nanoseconds(std::stoll(*hit))));
    }
  }
  // A head request; MarkTime answers none rather than an error when the object is missing.
  auto t = MarkTime(ctx, listed.Key);
  // Kept under the listed version: a change after the listing shows as a later one.
  if (t && *t && cache && !listed.LastModified.empty()) {
    cache->Put(ObjectCache::Kind::kTime, listed.Key, version, timeText(**t));
  }
  return t;
}

errors::Error Bucket::Write(const context::Context& ctx, const std::string& key,
                            const std::string& content, const char* content_type) const {
  // Forgetting before the put means that a failed put never leaves the old content answering for a
  // key whose state is unknown.
  if (cache) cache->Forget(key);
  errors::Error err = client->PutObject(ctx, name, key, content, content_type);
  if (!err && cache) {
    // Filed under the MD5 version, which matches the entity tag a listing shows for a
    // single-request put; a store that tags otherwise only costs a read later.
    cache->Put(ObjectCache::Kind::kContent, key, ObjectCache::ContentVersionOf(content), content);
  }
  return err;
}

errors::Error Bucket::Mark(const context::Context& ctx, const std::string& key,
                           std::optional<storage::Time> t) const {
  // With no t the metadata stays empty, and MarkTime then answers the object's last-modified time.
  std::map<std::string, std::string> meta;
  if (t) {
    meta[kTimeMeta] = std::to_string(
        std::chrono::duration_cast<std::chrono::nanoseconds>(t->time_since_epoch()).count());
  }
  // Drops any time filed for the earlier marker under this key.
  if (cache) cache->Forget(key);
  return client->PutObject(ctx, name, key, "", "application/octet-stream", meta);
}

void Bucket::Remember(const context::Context& ctx, const std::string& key, storage::Time t) const {
  if (!cache) return;
  // The key is used as the list prefix, so the page can also hold longer keys, such as
  // "last_push2"; only the first page is looked at.
  auto page = client->ListObjectsV2(ctx, name, key);
  if (!page) return;
  for (const ::s3::ListedObject& o : page->Contents) {
    // An exact key match is needed to skip those longer keys.
    if (o.Key == key && !o.LastModified.empty()) {
      cache->Put(ObjectCache::Kind::kTime, key, ObjectCache::MarkerVersion(o.LastModified),
                 timeText(t));
    }
  }
}

errors::Result<std::optional<storage::Time>> Bucket::MarkTime(const context::Context& ctx,
                                                              const std::string& key) const {
  auto head = client->HeadObject(ctx, name, key);
  if (!head) {
    // A missing marker answers none; unlike Read, this is not an error.
    if (::s3::IsNotFound(head.error())) return std::nullopt;
    return std::unexpected(head.error());
  }
  // Metadata that does not parse as an integer falls through to the last-modified time.
  if (auto it = head->Metadata.find(kTimeMeta); it != head->Metadata.end()) {
    strconv::Parsed<int64_t> ns = strconv::Atoi(it->second);
    if (!ns.err) {
      return storage::Time(
          std::chrono::duration_cast<storage::Time::duration>(std::chrono::nanoseconds(ns.value)));
    }
  }
  if (!head->LastModified) {
    return std::unexpected(errors::New("failed to get last modified time: LastModified is nil"));
  }
  // Per the header, a head answers in whole seconds; ListedMarkTime uses the listing's
  // milliseconds where it can.
  return storage::Time(std::chrono::time_point_cast<storage::Time::duration>(*head->LastModified));
}

errors::Result<bool> Bucket::Exists(const context::Context& ctx, const std::string& key) const {
  auto head = client->HeadObject(ctx, name, key);
  if (head) return true;
  if (::s3::IsNotFound(head.error())) return false;
  return std::unexpected(head.error());
}

errors::Result<std::vector<::s3::ListedObject>> Bucket::List(const context::Context& ctx,
                                                             const std::string& prefix) const {
  auto listed = client->ListAll(ctx, name, prefix);
  if (!listed) {
    // The error is wrapped with %w, so errors::As still finds the cause, such as a NotFoundError.
    return std::unexpected(fmt::Errorf("failed to list bucket %q: %w", name, listed.error()));
  }
  return listed;
}

errors::Result<std::vector<std::string>> Bucket::Keys(const context::Context& ctx,
                                                      const std::string& prefix) const {
  auto listed = List(ctx, prefix);
  if (!listed) return std::unexpected(listed.error());
  std::vector<std::string> keys;
  keys.reserve(listed->size());
  for (auto& o : *listed) keys.push_back(std::move(o.Key));
  return keys;
}

errors::Error Bucket::DeleteAll(const context::Context& ctx, const std::string& prefix,
                                const std::string& last_name) const {
  auto keys = Keys(ctx, prefix);
  if (!keys) return keys.error();
  // The listed keys are forgotten before any deletion, so even a partly failed removal leaves no
  // cached value for them.
  if (cache) cache->ForgetPrefix(prefix);
  std::vector<std::string> first, last;
  for (std::string& key : *keys) {
    // With an empty last_name every key goes into first. For example, with prefix "vm/3/" and
    // last_name "upload", "vm/3/upload" goes last and "vm/3/images" goes first.
    bool is_last = !last_name.empty() && SplitKey(key).back() == last_name;
    (is_last ? last : first).push_back(std::move(key));
  }
  // If the first batch fails, the last batch is not attempted, so those objects remain.
  if (errors::Error err = DeleteKeys(ctx, first)) return err;
  return DeleteKeys(ctx, last);
}

errors::Error Bucket::DeleteKeys(const context::Context& ctx,
                                 const std::vector<std::string>& keys) const {
  if (keys.empty()) return {};
  // A single key is deleted with DeleteObject, and a larger set with one DeleteObjects call.
  if (keys.size() == 1) {
    if (errors::Error err = client->DeleteObject(ctx, name, keys[0])) {
      return fmt::Errorf("failed to delete object %q: %w", keys[0], err);
    }
    return {};
  }
  if (errors::Error err = client->DeleteObjects(ctx, name, keys)) {
    return fmt::Errorf("failed to delete %d objects: %w", keys.size(), err);
  }
  return {};
}

// This always yields at least one segment; for example, "" gives [""] and "a/b/" gives
// ["a","b",""]. That is why back() in DeleteAll always has an element.
std::vector<std::string> SplitKey(const std::string& key) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t slash = key.find('/', start);
    // When no slash is found, npos - start is larger than what remains, so substr takes the rest
    // of the key.
    parts.push_back(key.substr(start, slash - start));
    if (slash == std::string::npos) return parts;
    start = slash + 1;
  }
}

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  // A trailing "\n" adds no empty last line: "a\n" gives ["a"], "\n\n" gives ["",""], and an empty
  // text gives no lines.
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    std::string_view line(text.data() + start,
                          (end == std::string::npos ? text.size() : end) - start);
    // The "\r" is dropped before the length check, so "a\r\n" gives "a".
    if (line.ends_with('\r')) line.remove_suffix(1);
    // The overlong line and every line after it are dropped.
    if (line.size() > kMaxLineLength) break;
    lines.emplace_back(line);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return lines;
}

}  // namespace internal::backend::s3
