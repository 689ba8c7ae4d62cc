// ObjectCache: what small objects of the template set held when they were read or written, each
// kept with the version of the object, so that a listing that shows the same version answers it
// without a request. An object's content is known by its entity tag (a content hash); the time
// an object records (a marker's time, or its last change) by its listed last-modified time. A
// write or a deletion through this process forgets the key. Thread-safe.
#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace internal::backend::s3 {

class ObjectCache {
 public:
  // What is kept of an object: its content, or the time it records.
  enum class Kind { kContent, kTime };

  // The value filed under key for that version of the object, if any.
  std::optional<std::string> Get(Kind kind, const std::string& key,
                                 const std::string& version) const;
  void Put(Kind kind, const std::string& key, std::string version, std::string value);
  void Forget(const std::string& key);
  void ForgetPrefix(const std::string& prefix);

  // The version of an object with content: its entity tag without quotes.
  static std::string ContentVersion(const std::string& etag);
  // The entity tag the store gives an object written whole in one request: the MD5 of content
  // in hexadecimal (stores that tag objects otherwise simply never match it).
  static std::string ETagOf(const std::string& content);
  // ContentVersion(ETagOf(content)).
  static std::string ContentVersionOf(const std::string& content);
  // The version of a marker: its listed last-modified time.
  static std::string MarkerVersion(const std::string& last_modified);

 private:
  // Beyond this many entries the cache starts over.
  static constexpr size_t kMaxEntries = 200000;
  struct entry {
    std::string version;
    std::string value;
  };
  std::unordered_map<std::string, entry>& of(Kind kind) { return entries[static_cast<int>(kind)]; }

  mutable std::mutex mu;
  std::unordered_map<std::string, entry> entries[2];
};

}  // namespace internal::backend::s3
