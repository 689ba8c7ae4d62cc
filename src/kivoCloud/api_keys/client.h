// APIKeysClient: keeps the bearer token of the current session of one API key and runs the key
// exchange for a new one when there is none or the caller forces it. Thread-safe: the token is
// read without a lock; refreshes run one at a time.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "kivoCloud/tap/client.h"

namespace kivoCloud::api_keys {

class APIKeysClient : public http_clients::TokenSource {
 public:
  // privateKeyString: standard base64 of a PKCS#1 DER RSA private key.
  static errors::Result<std::shared_ptr<APIKeysClient>> New(
      const std::string& privateKeyString, const std::string& keyId,
      std::shared_ptr<http_clients::BaseHttpClient> httpClient);

  // The bearer token text (what follows "Bearer "), from the cache unless forceRefresh.
  errors::Result<std::string> GetAuthToken(bool forceRefresh,
                                           const std::string& tapServerUrl) override;

 private:
  explicit APIKeysClient(tap::TapClient tapClient) : tapClient(std::move(tapClient)) {}

  std::atomic<std::shared_ptr<const std::string>> authToken;
  std::mutex lock;
  tap::TapClient tapClient;
};

// NewAPIKeyClient, under the name callers know it by.
inline errors::Result<std::shared_ptr<APIKeysClient>> NewAPIKeyClient(
    const std::string& privateKeyString, const std::string& keyId,
    std::shared_ptr<http_clients::BaseHttpClient> httpClient) {
  return APIKeysClient::New(privateKeyString, keyId, std::move(httpClient));
}

}  // namespace kivoCloud::api_keys
