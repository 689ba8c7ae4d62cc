/*
 * Holds one API key's private key inside a TapClient and caches the session token that the key
 * exchange produces. New builds the client, and GetAuthToken serves the cached token or refreshes
 * it.
 */
#include "kivoCloud/api_keys/client.h"

#include "kivoCloud/auth/authentication/authenticators/sessions/sessions.h"
#include "klog/klog.h"
#include "platform/encoding/base64.h"
#include "platform/fmt/fmt.h"

namespace kivoCloud::api_keys {

errors::Result<std::shared_ptr<APIKeysClient>> APIKeysClient::New(
    const std::string& privateKeyString, const std::string& keyId,
    std::shared_ptr<http_clients::BaseHttpClient> httpClient) {
  // Any base64 failure is reported with the fixed text "illegal base64 data". The decoded bytes
  // must then parse as PKCS#1 DER.
  auto der = base64::StdDecode(privateKeyString);
  if (!der) {
    return std::unexpected(
        fmt::Errorf("failed decoding private key: %w", errors::New("illegal base64 data")));
  }
  auto key = crypto::RSAPrivateKey::ParsePKCS1(*der);
  if (!key)
    return std::unexpected(fmt::Errorf("failed converting to private key: %w", key.error()));
  return std::shared_ptr<APIKeysClient>(
      new APIKeysClient(tap::TapClient(keyId, *key, std::move(httpClient))));
}

errors::Result<std::string> APIKeysClient::GetAuthToken(bool forceRefresh,
                                                        const std::string& tapServerUrl) {
  if (!forceRefresh) {
    if (auto cached = authToken.load()) {
      if (auto v = klog::V(3)) v.Info("using cached session token");
      return *cached;
    }
  }
  // Refreshes run one at a time, but a caller that waited here still runs its own exchange rather
  // than reusing the token the previous holder just stored. On failure the old cached token stays
  // in place.
  std::lock_guard guard(lock);
  if (auto v = klog::V(3)) v.Info("requesting new session token");
  auto payload = tapClient.GetUserData(tapServerUrl);
  if (!payload) return std::unexpected(payload.error());
  auto token = std::make_shared<const std::string>(
      auth::authentication::authenticators::sessions::EncodeAuthPayload(*payload));
  authToken.store(token);
  return *token;
}

}  // namespace kivoCloud::api_keys
