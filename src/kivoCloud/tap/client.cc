/*
 * Runs the client side of the exchange with two POSTs. Hand sends the key id and gets back a
 * base64 challenge encrypted to the key. The client decrypts it with OAEP and sends it with the id
 * to shake, and the "data" field of the JSON answer becomes the session payload. Any transport
 * error, non-200 status or decoding failure ends the run with an error.
 */
#include "kivoCloud/tap/client.h"

#include "kivoCloud/cent_common/keys.h"
#include "kivoCloud/tap/errors.h"
#include "platform/encoding/base64.h"
#include "platform/fmt/fmt.h"
#include "platform/json/decode.h"

namespace kivoCloud::tap {

using auth::authentication::authenticators::sessions::types::AuthPayload;

errors::Result<AuthPayload> TapClient::GetUserData(const std::string& baseUrl) const {
  auto hand = httpClient->Post(baseUrl + "/tap/v1/hand", "application/json",
                               json::Marshal(cent_common::HandReqPayload{keyId}));
  if (!hand) return std::unexpected(hand.error());
  // A 404 gets its own error type, unlike other statuses, so callers can tell a server without the
  // exchange from a failed one.
  if (hand->StatusCode == 404) {
    return std::unexpected(
        errors::Make<UakTapUnavailable>("UAK/TAP hand endpoint missing at " + baseUrl));
  }
  if (hand->StatusCode != 200) {
    return std::unexpected(
        errors::New(fmt::Sprintf("UAK/TAP hand request to %s failed: status %d, body: %s", baseUrl,
                                 hand->StatusCode, hand->Body)));
  }
  auto sealed = base64::StdDecode(hand->Body);
  if (!sealed) {
    return std::unexpected(
        fmt::Errorf("failed base 64 decoding token recieved from hand response. error: %w",
                    errors::New("illegal base64 data")));
  }
  auto challenge = privateKey.DecryptOAEP(*sealed);
  if (!challenge) {
    return std::unexpected(fmt::Errorf("failed decrypting token. error: %w", challenge.error()));
  }

  auto shake = httpClient->Post(baseUrl + "/tap/v1/shake", "application/json",
                                json::Marshal(cent_common::ShakeReqPayload{keyId, *challenge}));
  if (!shake) return std::unexpected(shake.error());
  // Any status but 200 is a failed exchange, whatever its body says.
  if (shake->StatusCode != 200) {
    return std::unexpected(
        errors::New(fmt::Sprintf("UAK/TAP shake request to %s failed: status %d, body: %s", baseUrl,
                                 shake->StatusCode, shake->Body)));
  }
  auto doc = json::Decode(shake->Body);
  if (!doc || !doc->is_object()) {
    return std::unexpected(fmt::Errorf("failed decoding shake response. error: %w",
                                       doc ? errors::New("not a JSON object") : doc.error()));
  }
  const nlohmann::json* data = json::Find(*doc, "data");
  // A missing "data" field is passed on as a null JSON value, and AuthPayload::FromJSON decides
  // whether that is an error.
  return AuthPayload::FromJSON(data ? *data : nlohmann::json());
}

}  // namespace kivoCloud::tap
