/*
 * HTTP handlers for creating, updating, listing and deleting API keys at "/VERSION/apikey". Each
 * handler checks the JSON body or query and passes the work to manager. Create and update share
 * the body decoding and the lifetime rules. Without a public key, manager makes the key pair and
 * the private key is returned once in base64 PKCS#1. With a public key, the answer is an empty
 * success.
 */
#include "kivoCloud/api/api_keys.h"

#include "kivoCloud/auth/authorization/preflight.h"
#include "kivoCloud/cent_common/keys.h"
#include "kivoCloud/response/response.h"
#include "kivoCloud/tap/api.h"
#include "klog/klog.h"
#include "platform/encoding/base64.h"
#include "platform/fmt/fmt.h"
#include "platform/json/decode.h"
#include "platform/timefmt/saturate.h"

namespace kivoCloud::api {

namespace {

using Clock = std::chrono::system_clock;

// Called first by every handler, so the error answers written by the helpers also carry these
// headers; no-store keeps key material out of caches.
void SetHeaders(http::ResponseWriter& w) {
  w.Header().Set("Content-Type", "application/json");
  w.Header().Set("Cache-Control", "no-store");
}

// Decodes the body into T, logs it under logName and checks its id; answers 400 and returns
// nullopt when either fails.
template <typename T>
std::optional<T> DecodeRequest(http::ResponseWriter& w, http::Request& r, const char* logName) {
  auto req = response::DecodeJSONBody<T>(w, r);
  if (!req) return std::nullopt;
  // At verbosity 4 the whole decoded request is logged as JSON, including public key and groups.
  if (auto v = klog::V(4)) v.Infof("%s%s", logName, json::Marshal(*req));
  if (!tap::ValidKeyId(req->Id)) {
    response::ClientRequestError(w, 400, fmt::Sprintf("invalid ID: %s", req->Id));
    return std::nullopt;
  }
  return *req;
}

// The key's lifetime from "valid_till" (which wins) or "ttl"; answers 400 and returns nullopt
// when neither gives one in the future.
template <typename T>
std::optional<std::chrono::nanoseconds> Lifetime(http::ResponseWriter& w, const T& req) {
  if (req.ValidTill) {
    auto until = timefmt::FromUnixSeconds(*req.ValidTill);  // clamped to the clock's end
    auto now = Clock::now();
    // With valid_till one hour ahead the lifetime comes out as 3600 s; a time equal to now passes
    // with zero lifetime, since only an earlier one is refused.
    if (until < now) {
      response::ClientRequestError(
          w, 400,
          fmt::Sprintf("invalid expiration timestamp: %s", "expiration time is in the past"));
      return std::nullopt;
    }
    return std::chrono::duration_cast<std::chrono::nanoseconds>(until - now);
  }
  // Reached only without valid_till, and a ttl of 0 counts as absent; a ttl of 90 gives 90 s.
  if (req.TTL == 0) {
    response::ClientRequestError(
        w, 400, "missing expiration time (either \"valid_till\" or \"ttl\" is required)");
    return std::nullopt;
  }
  return timefmt::Seconds(req.TTL);
}

}  // namespace

// All four handlers share one path and are told apart by method; because they capture this, the
// apiKeyV1 must outlive the router.
void apiKeyV1::RegisterRoutes(mux::Router& router) {
  std::string path = "/" + version + "/apikey";
  router.HandleFunc(path, [this](auto& w, auto& r) { handleCreateAPIKey(w, r); })
      .Methods("POST")
      .Name("create_api_key");
  router.HandleFunc(path, [this](auto& w, auto& r) { handleUpdateAPIKey(w, r); })
      .Methods("PUT")
      .Name("update_api_key");
  router.HandleFunc(path, [this](auto& w, auto& r) { handleGetAPIKey(w, r); })
      .Methods("GET")
      .Name("get_api_key");
  router.HandleFunc(path, [this](auto& w, auto& r) { handleDeleteAPIKey(w, r); })
      .Methods("DELETE")
      .Name("delete_api_key");
  router.HandleFunc(path, auth::authorization::Preflight({"GET", "POST", "PUT", "DELETE"}))
      .Methods("OPTIONS");
}

void apiKeyV1::handleCreateAPIKey(http::ResponseWriter& w, http::Request& r) {
  SetHeaders(w);
  auto req = DecodeRequest<cent_common::CreateAPIKeyRequest>(w, r, "handleCreateAPIKey: Input: ");
  if (!req) return;
  auto lifetime = Lifetime(w, *req);
  if (!lifetime) return;
  // A non-empty public_key is decoded from standard base64 into DER and parsed as PKIX before
  // manager sees it.
  if (!req->PublicKey.empty()) {
    auto der = base64::StdDecode(req->PublicKey);
    if (!der) {
      response::ClientRequestError(
          w, 400,
          fmt::Sprintf("failed decoding base64 public key input: %v", "illegal base64 data"));
      return;
    }
    auto key = crypto::RSAPublicKey::ParsePKIX(*der);
    // Tested before the generic failure, so a well-formed key of another type gets its own
    // message.
    if (!key && errors::As<crypto::NotRSAKeyError>(key.error())) {
      response::ClientRequestError(w, 400, "public key not in RSA");
      return;
    }
    if (!key) {
      response::ClientRequestError(
          w, 400, fmt::Sprintf("failed decoding public key input: %v", key.error()));
      return;
    }
    if (auto err = manager->CreateAPIKeyWithPublicKey(req->Id, req->Groups, *lifetime, *key)) {
      // Errors that manager marks as UserError return 400 with their own message; any other error
      // is wrapped with the id and answered as an internal error.
      if (const auto* user = errors::As<api_keys::UserError>(err)) {
        response::ClientRequestError(w, 400, user->Message());
      } else {
        response::InternalError(
            w, fmt::Errorf("failed to create api with public key for %+v: %w", req->Id, err));
      }
      return;
    }
    response::Success(w, {});
    return;
  }
  auto key = manager->CreateAPIKey(req->Id, req->Groups, *lifetime);
  if (!key) {
    if (const auto* user = errors::As<api_keys::UserError>(key.error())) {
      response::ClientRequestError(w, 400, user->Message());
    } else {
      response::InternalError(
          w, fmt::Errorf("failed to create api key for %+v: %w", req->Id, key.error()));
    }
    return;
  }
  // The only place the private key is ever given out; it is not stored.
  response::Success(w, base64::StdEncode(key->MarshalPKCS1()));
}

void apiKeyV1::handleUpdateAPIKey(http::ResponseWriter& w, http::Request& r) {
  SetHeaders(w);
  auto req = DecodeRequest<cent_common::UpdateAPIKeyRequest>(w, r, "handleUpdateAPIKey: Input: ");
  if (!req) return;
  auto lifetime = Lifetime(w, *req);
  if (!lifetime) return;
  // Any error here becomes an internal error, including one about the caller's input.
  if (auto err = manager->UpdateAPIKey(req->Id, req->Groups, *lifetime)) {
    response::InternalError(w, fmt::Errorf("failed to update api key for %+v: %w", req->Id, err));
    return;
  }
  response::Success(w, {});
}

void apiKeyV1::handleGetAPIKey(http::ResponseWriter& w, http::Request& r) {
  SetHeaders(w);
  std::string id = r.URL.Query().Get("id");
  // An empty id skips validation and reaches GetAPIKeys unchanged.
  if (!id.empty() && !tap::ValidKeyId(id)) {
    response::ClientRequestError(w, 400, fmt::Sprintf("invalid ID: %s", id));
    return;
  }
  if (auto v = klog::V(4)) v.Infof("handleGetAPIKey: Id: %s", id);
  auto keys = manager->GetAPIKeys(id);
  // A failed lookup is only logged; the client still gets success with an empty payload.
  if (!keys) {
    klog::Errorf("handleGetAPIKey: failed retrieving api keys: %s", keys.error());
    response::Success(w, {});
    return;
  }
  response::Success(w, *keys);
}

void apiKeyV1::handleDeleteAPIKey(http::ResponseWriter& w, http::Request& r) {
  SetHeaders(w);
  auto req = DecodeRequest<cent_common::DeleteAPIKeyRequest>(w, r, "handleDeleteAPIKey: Input: ");
  if (!req) return;
  // A failed delete is only logged, and success is answered either way.
  if (auto err = manager->DeleteAPIKey(req->Id)) {
    klog::Errorf("handleDeleteAPIKey: failed deleting api key: %s", err);
  }
  response::Success(w, {});
}

}  // namespace kivoCloud::api
