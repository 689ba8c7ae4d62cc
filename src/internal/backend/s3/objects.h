// Small-object helpers shared by the S3 backend's handles: whole reads and writes of text
// objects, marker times, and removal of every object under a prefix. A missing object is
// answered as storage::NotFoundError wherever callers branch on it. With a cache, what is read
// and written is kept there, and the Listed reads answer from it an object whose listed version
// it holds.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/backend/s3/object_cache.h"
#include "platform/context/context.h"
#include "platform/s3/client.h"
#include "registry/storage/time.h"

namespace internal::backend::s3 {

// One bucket through one client.
struct Bucket {
  std::shared_ptr<::s3::Client> client;
  std::string name;
  std::shared_ptr<ObjectCache> cache;  // may be null

  // The object's bytes; NotFoundError when it is missing.
  errors::Result<std::string> Read(const context::Context& ctx, const std::string& key) const;
  errors::Error Write(const context::Context& ctx, const std::string& key,
                      const std::string& content, const char* content_type = "text/plain") const;
  // Puts an empty marker whose recorded time is t (the store's own time when t is absent).
  errors::Error Mark(const context::Context& ctx, const std::string& key,
                     std::optional<storage::Time> t = std::nullopt) const;
  // After Mark(key, t): lists the marker to file t in the cache under the version a listing
  // shows, so that reading the time back through a listing costs no request. A failure only
  // costs that request later.
  void Remember(const context::Context& ctx, const std::string& key, storage::Time t) const;
  // The time a marker records: the time given to Mark, else the object's last-modified time;
  // none when the object is missing.
  errors::Result<std::optional<storage::Time>> MarkTime(const context::Context& ctx,
                                                        const std::string& key) const;
  // Read and MarkTime of an object as a listing showed it: from the cache when it holds that
  // version of the object. An object that records no time of its own (one never put by Mark
  // with a time) answers its listed last-modified time without a request, in the listing's
  // milliseconds (a head answers whole seconds): two changes within one second stay apart.
  errors::Result<std::string> ListedRead(const context::Context& ctx,
                                         const ::s3::ListedObject& listed) const;
  errors::Result<std::optional<storage::Time>> ListedMarkTime(const context::Context& ctx,
                                                              const ::s3::ListedObject& listed,
                                                              bool records_time = true) const;
  // Whether the object exists.
  errors::Result<bool> Exists(const context::Context& ctx, const std::string& key) const;
  // Every key under prefix, in key order.
  errors::Result<std::vector<std::string>> Keys(const context::Context& ctx,
                                                const std::string& prefix) const;
  // Every object under prefix, in key order.
  errors::Result<std::vector<::s3::ListedObject>> List(const context::Context& ctx,
                                                       const std::string& prefix) const;
  // Deletes every object under prefix, those named last_name (the last segment) after the
  // others, so that an interrupted removal keeps them.
  errors::Error DeleteAll(const context::Context& ctx, const std::string& prefix,
                          const std::string& last_name = "") const;
  // Deletes the objects keys, up to a thousand in one request, stopping at the first failure.
  errors::Error DeleteKeys(const context::Context& ctx, const std::vector<std::string>& keys) const;
};

// The storage::NotFoundError of a missing object: "object %q doesnt exist" with its key.
errors::Error ObjectNotFound(const std::string& key);

// The "/"-separated segments of a key.
std::vector<std::string> SplitKey(const std::string& key);

// Lines of a list object: "\n"-separated, a final "\r" dropped, a last line without line end
// kept; reading stops before a line longer than 65535 bytes.
std::vector<std::string> SplitLines(const std::string& text);

}  // namespace internal::backend::s3
