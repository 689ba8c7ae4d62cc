// ApiKeyManager keeps an API key's record, its key pair and its sessions consistent: creating,
// updating, deleting and expiring keys, and answering the exchange's user data (a new session
// for the key). Thread-safe.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "kivoCloud/api_keys/backends/backends.h"
#include "kivoCloud/auth/authentication/authenticators/sessions/sessions.h"
#include "kivoCloud/tap/manager.h"

namespace kivoCloud::api_keys {

// What the request got wrong (answered 400 with the text).
class UserError : public errors::ErrorNode {
 public:
  explicit UserError(std::string msg) : msg(std::move(msg)) {}
  std::string Message() const override { return msg; }

 private:
  std::string msg;
};

using Groups = std::optional<std::vector<std::string>>;

class ApiKeyManager {
 public:
  using Sessions = auth::authentication::authenticators::sessions::Authenticator;

  // Installs the manager's user-data function into the exchange.
  ApiKeyManager(std::shared_ptr<backends::ApiKeyBackend> backend,
                std::shared_ptr<Sessions> sessions, std::shared_ptr<tap::Manager> tap);

  errors::Result<crypto::RSAPrivateKey> CreateAPIKey(const std::string& id, const Groups& groups,
                                                     std::chrono::nanoseconds lifetime);
  errors::Error CreateAPIKeyWithPublicKey(const std::string& id, const Groups& groups,
                                          std::chrono::nanoseconds lifetime,
                                          const crypto::RSAPublicKey& publicKey);
  errors::Error UpdateAPIKey(const std::string& id, const Groups& groups,
                             std::chrono::nanoseconds lifetime);
  errors::Error DeleteAPIKey(const std::string& id);
  // The key of id (none or one), or every key when id is empty.
  errors::Result<std::vector<types::APIKey>> GetAPIKeys(const std::string& id);
  errors::Error CleanExpiredAPIKeys();

  // The exchange's user data for key id: a new session's payload.
  errors::Result<json::Any> userData(const std::string& id);

 private:
  // The key that does not exist yet, or the UserError "API Key %s exists".
  errors::Error checkAbsent(const std::string& id);
  errors::Error storeNewKey(const std::string& id, const Groups& groups,
                            std::chrono::nanoseconds lifetime);

  std::shared_ptr<backends::ApiKeyBackend> backend;
  std::shared_ptr<Sessions> sessions;
  std::shared_ptr<tap::Manager> tap;
};

}  // namespace kivoCloud::api_keys
