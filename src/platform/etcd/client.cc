/*
 * Turns each key-value and lease operation into a JSON body for the etcd gateway, sends it through
 * call, and reads numbers and base64 fields out of the answer with Int and Bytes. call walks the
 * endpoints in ring order starting at preferred_ and moves preferred_ to whichever endpoint
 * answered. It also counts each request in requests_; mu_ guards both fields. Watch reuses
 * preferred_ but holds one streamed POST open on its own client without a time limit, splitting
 * the body into lines. PrefixEnd supplies the range_end that turns a key into a prefix query.
 */
#include "platform/etcd/client.h"

#include <charconv>

#include "platform/encoding/base64.h"
#include "platform/fmt/fmt.h"
#include "platform/json/decode.h"

namespace etcd {

namespace {

// A 64-bit member of obj, which the gateway writes as a decimal string; 0 when missing.
int64_t Int(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end()) return 0;
  // Accepts a JSON integer as well as the decimal string. Any other type gives 0, and so does
  // unparsable text, because from_chars leaves value untouched on failure.
  if (it->is_number_integer()) return it->get<int64_t>();
  if (!it->is_string()) return 0;
  const std::string& text = it->get_ref<const std::string&>();
  int64_t value = 0;
  std::from_chars(text.data(), text.data() + text.size(), value);
  return value;
}

std::string Bytes(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return "";
  // A missing field, a non-string or invalid base64 all yield "", so they are indistinguishable
  // from an empty value.
  return base64::StdDecode(it->get_ref<const std::string&>()).value_or("");
}

KeyValue ToKeyValue(const nlohmann::json& kv) {
  return {.Key = Bytes(kv, "key"),
          .Value = Bytes(kv, "value"),
          .CreateRevision = Int(kv, "create_revision"),
          .ModRevision = Int(kv, "mod_revision")};
}

std::string Text(int64_t n) { return std::to_string(n); }

// The failure a gateway answer carries ({"error": ..., "message": ...}), if any.
errors::Error Failure(const nlohmann::json& answer) {
  // The message may sit inside an "error" object or at the top level; without a string message the
  // answer counts as no failure.
  const nlohmann::json* body = &answer;
  if (auto it = answer.find("error"); it != answer.end() && it->is_object()) body = &*it;
  auto message = body->find("message");
  if (message == body->end() || !message->is_string()) return {};
  return errors::Make<UnavailableError>("etcd: " + message->get<std::string>());
}

}  // namespace

// Trailing 0xff bytes are dropped and the last remaining byte is incremented: "a/" becomes "a0"
// and "ab\xff" becomes "ac". An empty or all-0xff prefix gives "\0".
std::string PrefixEnd(std::string prefix) {
  while (!prefix.empty()) {
    // Viewed as unsigned char so the comparison with 0xff and the increment do not depend on the
    // signedness of char.
    auto& last = reinterpret_cast<unsigned char&>(prefix.back());
    if (last < 0xff) {
      ++last;
      return prefix;
    }
    prefix.pop_back();
  }
  return std::string(1, '\0');  // every key
}

Client::Client(Config config)
    : config_(std::move(config)),
      http_(http::ClientConfig{
          .DialTimeout = config_.Timeout, .Timeout = config_.Timeout, .TLS = config_.TLS}),
      stream_(http::ClientConfig{.DialTimeout = config_.Timeout, .TLS = config_.TLS}) {}

int64_t Client::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

errors::Result<nlohmann::json> Client::call(const context::Context& ctx, const std::string& path,
                                            const nlohmann::json& body) {
  if (config_.Endpoints.empty()) {
    return std::unexpected(errors::Make<UnavailableError>("etcd: no endpoint"));
  }
  // The starting endpoint is read and the request counted under the lock, which is released before
  // any network I/O.
  size_t first;
  {
    std::lock_guard lock(mu_);
    first = preferred_;
    ++requests_;
  }
  const std::string text = body.dump();
  errors::Error last;
  // Each endpoint is tried at most once in ring order: with 3 endpoints and preferred_ 2 the order
  // is 2, 0, 1.
  for (size_t i = 0; i < config_.Endpoints.size(); ++i) {
    const size_t at = (first + i) % config_.Endpoints.size();
    auto req = http::NewClientRequest(ctx, "POST", config_.Endpoints[at] + path, text);
    // A request that cannot be built fails the call at once, without trying other endpoints.
    if (!req) return std::unexpected(req.error());
    req->Header.Set("Content-Type", "application/json");
    auto resp = http_.Do(*req);
    if (!resp) {
      // Once ctx is done, the context's error is returned instead of trying the remaining
      // endpoints.
      if (ctx.Done()) return std::unexpected(ctx.Err());
      last = resp.error();
      continue;
    }
    {
      std::lock_guard lock(mu_);
      // Any HTTP answer, even a failure status, makes this endpoint preferred; only transport
      // failures move on to the next.
      preferred_ = at;
    }
    auto answer = json::Decode(resp->Body);
    if (!answer) {
      return std::unexpected(errors::Make<UnavailableError>(
          fmt::Sprintf("etcd %s: %s: unreadable answer: %s", path, resp->Status, answer.error())));
    }
    // A failure message in the body or a non-200 status ends the call without trying another
    // endpoint; the gateway's message is preferred over the raw body.
    if (errors::Error err = Failure(*answer); err || resp->StatusCode != 200) {
      return std::unexpected(errors::Make<UnavailableError>(
          fmt::Sprintf("etcd %s: %s: %s", path, resp->Status, err ? err.Message() : resp->Body)));
    }
    return std::move(*answer);
  }
  // Every endpoint failed in transport; the last transport error is reported.
  return std::unexpected(errors::Make<UnavailableError>(fmt::Sprintf("etcd %s: %s", path, last)));
}

errors::Result<int64_t> Client::Grant(const context::Context& ctx, int64_t ttl) {
  auto answer = call(ctx, "/v3/lease/grant", {{"TTL", Text(ttl)}});
  if (!answer) return std::unexpected(answer.error());
  return Int(*answer, "ID");
}

errors::Result<int64_t> Client::KeepAlive(const context::Context& ctx, int64_t lease) {
  // A stream of renewals in the API; one request gets one answer.
  auto answer = call(ctx, "/v3/lease/keepalive", {{"ID", Text(lease)}});
  if (!answer) return std::unexpected(answer.error());
  // The remaining TTL sits inside "result"; when that or TTL is missing the answer is 0.
  return Int(answer->value("result", nlohmann::json::object()), "TTL");
}

errors::Result<int64_t> Client::Put(const context::Context& ctx, const std::string& key,
                                    const std::string& value, int64_t lease) {
  nlohmann::json body{{"key", base64::StdEncode(key)}, {"value", base64::StdEncode(value)}};
  // A zero lease is left out so the key is not attached to any lease.
  if (lease != 0) body["lease"] = Text(lease);
  auto answer = call(ctx, "/v3/kv/put", body);
  if (!answer) return std::unexpected(answer.error());
  return Int(answer->value("header", nlohmann::json::object()), "revision");
}

errors::Result<int64_t> Client::Create(const context::Context& ctx, const std::string& key,
                                       const std::string& value, int64_t lease) {
  const std::string k = base64::StdEncode(key);
  // The compare holds only when the key has create revision 0, that is, when it does not exist.
  // The success branch puts the key with the lease. The failure branch reads the key so its
  // existing create revision can be returned.
  nlohmann::json body{
      {"compare", {{{"target", "CREATE"}, {"key", k}, {"create_revision", "0"}}}},
      {"success",
       {{{"request_put",
          {{"key", k}, {"value", base64::StdEncode(value)}, {"lease", Text(lease)}}}}}},
      {"failure", {{{"request_range", {{"key", k}}}}}}};
  auto answer = call(ctx, "/v3/kv/txn", body);
  if (!answer) return std::unexpected(answer.error());
  if (answer->value("succeeded", false)) {
    return Int(answer->value("header", nlohmann::json::object()), "revision");
  }
  // The key was there already: its own create revision.
  for (const auto& response : answer->value("responses", nlohmann::json::array())) {
    auto range = response.find("response_range");
    if (range == response.end()) continue;
    // Returns from the first key of the first range response; later entries are never looked at.
    for (const auto& kv : range->value("kvs", nlohmann::json::array())) {
      return Int(kv, "create_revision");
    }
  }
  // Reached when the transaction failed and its range response held no key.
  return std::unexpected(errors::Make<UnavailableError>("etcd: key " + key + " vanished"));
}

errors::Result<RangeResult> Client::Range(const context::Context& ctx, const std::string& key,
                                          const RangeOptions& options) {
  nlohmann::json body{{"key", base64::StdEncode(key)}};
  // With Prefix the range runs from key up to PrefixEnd(key); zero Limit and MaxCreateRevision are
  // left out, meaning no bound.
  if (options.Prefix) body["range_end"] = base64::StdEncode(PrefixEnd(key));
  if (options.CountOnly) body["count_only"] = true;
  if (options.KeysOnly) body["keys_only"] = true;
  if (options.Limit > 0) body["limit"] = Text(options.Limit);
  if (options.MaxCreateRevision > 0) body["max_create_revision"] = Text(options.MaxCreateRevision);
  auto answer = call(ctx, "/v3/kv/range", body);
  if (!answer) return std::unexpected(answer.error());
  RangeResult result;
  result.Count = Int(*answer, "count");
  result.Revision = Int(answer->value("header", nlohmann::json::object()), "revision");
  for (const auto& kv : answer->value("kvs", nlohmann::json::array())) {
    result.Kvs.push_back(ToKeyValue(kv));
  }
  return result;
}

errors::Result<int64_t> Client::Delete(const context::Context& ctx, const std::string& key,
                                       bool prefix) {
  nlohmann::json body{{"key", base64::StdEncode(key)}};
  // Same prefix rule as Range; "deleted" falls back to 0 when the answer omits it.
  if (prefix) body["range_end"] = base64::StdEncode(PrefixEnd(key));
  auto answer = call(ctx, "/v3/kv/deleterange", body);
  if (!answer) return std::unexpected(answer.error());
  return Int(*answer, "deleted");
}

errors::Error Client::Watch(const context::Context& ctx, const std::string& prefix,
                            int64_t revision, const std::function<void()>& on_start,
                            const EventFunc& fn) {
  nlohmann::json create{{"key", base64::StdEncode(prefix)},
                        {"range_end", base64::StdEncode(PrefixEnd(prefix))}};
  // start_revision is sent only when positive, so 0 or less watches from the current revision.
  if (revision > 0) create["start_revision"] = Text(revision);
  const std::string text = nlohmann::json{{"create_request", create}}.dump();
  // Uses the preferred endpoint only, with no fallback; Endpoints.at throws std::out_of_range when
  // the list is empty.
  size_t at;
  {
    std::lock_guard lock(mu_);
    at = preferred_;
    ++requests_;
  }
  auto req = http::NewClientRequest(ctx, "POST", config_.Endpoints.at(at) + "/v3/watch", text);
  if (!req) return req.error();
  req->Header.Set("Content-Type", "application/json");
  // The answer is one JSON object a line, for as long as the watch lasts.
  std::string pending;
  errors::Error failed;
  // The stream delivers arbitrary chunks. pending keeps any partial line until its newline
  // arrives, and returning false asks the client to stop reading.
  auto on_body = [&](std::string_view piece) {
    pending.append(piece);
    size_t end;
    while ((end = pending.find('\n')) != std::string::npos) {
      auto message = json::Decode(std::string_view(pending).substr(0, end));
      pending.erase(0, end + 1);
      // A line that is not valid JSON is skipped.
      if (!message) continue;
      if (errors::Error err = Failure(*message)) {
        failed = err;
        return false;
      }
      const nlohmann::json result = message->value("result", nlohmann::json::object());
      // The "created" message acknowledges the watch; on_start runs for it and it carries no
      // events.
      if (result.value("created", false)) {
        if (on_start) on_start();
        continue;
      }
      if (result.value("canceled", false)) {
        failed = errors::Make<UnavailableError>("etcd: watch canceled");
        return false;
      }
      std::vector<Event> events;
      for (const auto& e : result.value("events", nlohmann::json::array())) {
        // Only type "DELETE" marks a deletion; any other or missing type is treated as a put.
        events.push_back({.Deleted = e.value("type", "") == "DELETE",
                          .Kv = ToKeyValue(e.value("kv", nlohmann::json::object()))});
      }
      // Messages that carry no events never reach fn.
      if (!events.empty()) fn(events);
    }
    return true;
  };
  auto resp = stream_.Do(*req, on_body);
  // Once ctx has ended the watch returns no error, even if on_body recorded a failure.
  if (ctx.Done()) return {};
  // A failure seen in the stream takes precedence over the transport result.
  if (failed) return failed;
  if (!resp) return errors::Make<UnavailableError>(fmt::Sprintf("etcd watch: %s", resp.error()));
  // Even a stream that ends normally is an error, since only the end of ctx counts as a normal
  // return.
  return errors::Make<UnavailableError>(
      fmt::Sprintf("etcd watch: the stream ended (%s)", resp->Status));
}

}  // namespace etcd
