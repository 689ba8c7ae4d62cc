/*
 * Serves the two HTTP steps of the key exchange. Each handler decodes a JSON body and refuses an
 * id that is not letters, digits and dashes before it asks the Manager. Hand sends back the token
 * the Manager gives for the id as the raw body. Shake passes the id and secret and answers with
 * the id and the user data as JSON. Errors marked as userError answer 400, and any other error
 * answers 500.
 */
#include "kivoCloud/tap/api.h"

#include "kivoCloud/cent_common/keys.h"
#include "kivoCloud/response/response.h"
#include "kivoCloud/tap/errors.h"
#include "klog/klog.h"
#include "platform/fmt/fmt.h"
#include "platform/json/decode.h"

namespace kivoCloud::tap {

namespace {

bool CheckId(http::ResponseWriter& w, const std::string& id) {
  if (ValidKeyId(id)) return true;
  // The 400 answer is already written here, so a caller only has to return on false.
  response::ClientRequestError(w, 400, fmt::Sprintf("invalid ID: %s", id));
  return false;
}

// Request errors answer 400 with their text; anything else is logged and answers 500.
void Fail(http::ResponseWriter& w, const errors::Error& err) {
  // The handlers wrap Manager errors with %w before calling this, so a userError such as
  // ErrKeyExpired found inside still answers 400.
  if (const auto* user = errors::As<userError>(err)) {
    response::ClientRequestError(w, 400, user->Message());
  } else {
    response::InternalError(w, err);
  }
}

}  // namespace

bool ValidKeyId(std::string_view id) {
  // An empty id is refused explicitly because all_of is true over an empty range. For example
  // "ab-12" passes and "ab_12" fails.
  return !id.empty() && std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
  });
}

void APIV1::RegisterRoutes(mux::Router& router) {
  router.HandleFunc("/" + version + "/hand", [this](auto& w, auto& r) { HandleHand(w, r); })
      .Methods("POST")
      .Name("tap_hand");
  router.HandleFunc("/" + version + "/shake", [this](auto& w, auto& r) { HandleShake(w, r); })
      .Methods("POST")
      .Name("tap_shake");
}

void APIV1::HandleHand(http::ResponseWriter& w, http::Request& r) {
  auto payload = response::DecodeJSONBody<cent_common::HandReqPayload>(w, r);
  if (!payload) return;
  if (auto v = klog::V(4)) v.Infof("TAP hand: Incoming request body: %+v", payload->Id);
  if (!CheckId(w, payload->Id)) return;
  auto token = manager->GetToken(payload->Id);
  if (!token) {
    Fail(w, fmt::Errorf("TAP hand: failed to get token for %+v: %w", payload->Id, token.error()));
    return;
  }
  // The token is written as it stands, not JSON-encoded; TapClient base64-decodes this body.
  w.WriteHeader(200);
  (void)w.Write(*token);
}

void APIV1::HandleShake(http::ResponseWriter& w, http::Request& r) {
  auto payload = response::DecodeJSONBody<cent_common::ShakeReqPayload>(w, r);
  if (!payload) return;
  if (!CheckId(w, payload->Id)) return;
  auto data = manager->GetUserData(payload->Id, payload->Secret);
  if (!data) {
    Fail(w,
         fmt::Errorf("TAP shake: failed to get user data for %s: %w", payload->Id, data.error()));
    return;
  }
  w.WriteHeader(200);
  (void)w.Write(json::Marshal(cent_common::ShakeResp{payload->Id, *data}));
}

}  // namespace kivoCloud::tap
