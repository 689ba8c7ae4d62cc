// Manager: the server side of the key exchange. It keeps the public keys, issues challenges
// sealed with them (hand) and, for a challenge given back in the clear (shake), answers the data
// of the user-data function. Thread-safe once SetUserDataFunc was called at start-up.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "kivoCloud/tap/backend.h"
#include "platform/crypto/rsa.h"
#include "platform/json/writer.h"

namespace kivoCloud::tap {

using UserDataFunc = std::function<errors::Result<json::Any>(const std::string& id)>;

class Manager {
 public:
  explicit Manager(std::shared_ptr<Backend> backend);

  errors::Result<crypto::RSAPrivateKey> CreateNewKey(const std::string& id,
                                                     std::chrono::nanoseconds lifetime);
  errors::Error CreateNewKeyWithPublicKey(const std::string& id, std::chrono::nanoseconds lifetime,
                                          const crypto::RSAPublicKey& publicKey);
  errors::Error RemoveKey(const std::string& id);
  errors::Error UpdateKeyExpiration(const std::string& id, Time expiry);

  // The hand step: a fresh challenge sealed with the key of id, as standard base64.
  errors::Result<std::string> GetToken(const std::string& id);
  // The shake step: consumes the challenge and answers the user data of id.
  errors::Result<json::Any> GetUserData(const std::string& id, const std::string& challenge);

  void SetUserDataFunc(UserDataFunc f) { userDataFunc = std::move(f); }

 private:
  std::shared_ptr<Backend> backend;
  UserDataFunc userDataFunc;
};

}  // namespace kivoCloud::tap
