// Client of an etcd v3 cluster through its JSON gateway (POST /v3/...; keys and values travel in
// base64, 64-bit numbers as decimal strings). Each call goes to the first endpoint that answers,
// trying the next on a transport failure and starting with the one that answered last.
// Thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/context/context.h"
#include "platform/errors/errors.h"
#include "platform/http/client.h"

namespace etcd {

struct Config {
  std::vector<std::string> Endpoints;  // "http://HOST:2379" or "https://..."
  http::ClientTLSConfig TLS;
  std::chrono::milliseconds Timeout{2000};  // one request (a watch has no such limit)
};

struct KeyValue {
  std::string Key;
  std::string Value;
  int64_t CreateRevision = 0;
  int64_t ModRevision = 0;
};

struct RangeOptions {
  bool Prefix = false;            // every key that starts with the key
  bool CountOnly = false;         // only the count (of every key in range: filters do not apply)
  bool KeysOnly = false;          // keys without their values
  int64_t Limit = 0;              // at most this many keys (0: all), counted after the filter
  int64_t MaxCreateRevision = 0;  // only keys created at or before this revision (0: any)
};

struct RangeResult {
  std::vector<KeyValue> Kvs;
  int64_t Count = 0;
  int64_t Revision = 0;  // the store's revision when it answered
};

struct Event {
  bool Deleted = false;
  KeyValue Kv;  // only Key and ModRevision for a deletion
};

// No endpoint could be reached, or the cluster answered with a failure of its own.
class UnavailableError : public errors::ErrorNode {
 public:
  explicit UnavailableError(std::string msg) : msg_(std::move(msg)) {}
  std::string Message() const override { return msg_; }

 private:
  std::string msg_;
};

class Client {
 public:
  explicit Client(Config config);

  // A new lease of ttl seconds; its id.
  errors::Result<int64_t> Grant(const context::Context& ctx, int64_t ttl);
  // Renews the lease; the seconds it has left, 0 when it no longer exists.
  errors::Result<int64_t> KeepAlive(const context::Context& ctx, int64_t lease);
  // Sets key (attached to lease unless 0); the revision of the change.
  errors::Result<int64_t> Put(const context::Context& ctx, const std::string& key,
                              const std::string& value, int64_t lease = 0);
  // Creates key under lease unless it exists (one transaction); the key's create revision.
  errors::Result<int64_t> Create(const context::Context& ctx, const std::string& key,
                                 const std::string& value, int64_t lease);
  errors::Result<RangeResult> Range(const context::Context& ctx, const std::string& key,
                                    const RangeOptions& options = {});
  // Deletes key, or every key under it with prefix; how many went.
  errors::Result<int64_t> Delete(const context::Context& ctx, const std::string& key,
                                 bool prefix = false);

  // Watches every key under prefix from revision on (0: from now), handing each batch of events
  // to fn in order. Returns when ctx ends (no error) or the stream breaks (an error); onStart
  // runs once the watch is in place.
  using EventFunc = std::function<void(const std::vector<Event>&)>;
  errors::Error Watch(const context::Context& ctx, const std::string& prefix, int64_t revision,
                      const std::function<void()>& on_start, const EventFunc& fn);

  // Requests sent so far (watches included), for measurements.
  int64_t Requests() const;

 private:
  errors::Result<nlohmann::json> call(const context::Context& ctx, const std::string& path,
                                      const nlohmann::json& body);

  Config config_;
  http::Client http_;
  http::Client stream_;  // watches: no overall time limit
  mutable std::mutex mu_;
  size_t preferred_ = 0;
  int64_t requests_ = 0;
};

// The end of the key range of every key that starts with prefix.
std::string PrefixEnd(std::string prefix);

}  // namespace etcd
