// TapClient: the client half of the key exchange. It proves possession of an API key's private
// key to a server and receives the payload of a new session.
#pragma once

#include <memory>
#include <string>

#include "kivoCloud/auth/authentication/authenticators/sessions/types/types.h"
#include "kivoCloud/http_clients/base.h"
#include "platform/crypto/rsa.h"

namespace kivoCloud::tap {

class TapClient {
 public:
  TapClient(std::string keyId, crypto::RSAPrivateKey privateKey,
            std::shared_ptr<http_clients::BaseHttpClient> httpClient)
      : keyId(std::move(keyId)),
        privateKey(std::move(privateKey)),
        httpClient(std::move(httpClient)) {}

  // One complete exchange against baseUrl ("https://host:port"). A server without the hand
  // route fails with an error of type UakTapUnavailable.
  errors::Result<auth::authentication::authenticators::sessions::types::AuthPayload> GetUserData(
      const std::string& baseUrl) const;

 private:
  std::string keyId;
  crypto::RSAPrivateKey privateKey;
  std::shared_ptr<http_clients::BaseHttpClient> httpClient;
};

}  // namespace kivoCloud::tap
