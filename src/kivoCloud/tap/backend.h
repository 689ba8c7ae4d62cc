// Where the exchange keeps its state: the public keys (a versioned record per key id) and the
// pending challenges (one file per challenge, named by its SHA-256, holding its expiry).
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "kivoCloud/tap/auth_key.h"
#include "platform/errors/errors.h"
#include "platform/versioned/store.h"

namespace kivoCloud::tap {

class Backend {
 public:
  virtual ~Backend() = default;
  virtual errors::Error CreateToken(const std::string& id, const std::string& challenge,
                                    std::chrono::nanoseconds lifetime) = 0;
  virtual errors::Error DeleteKey(const std::string& id) = 0;
  virtual errors::Result<std::optional<AuthKey>> GetKey(const std::string& id) = 0;
  virtual errors::Error SetKey(const AuthKey& key) = 0;
  virtual errors::Error UpdateKey(const AuthKey& key) = 0;
  // Consumes the challenge: true when it was pending and has not expired. Thread-safe: of
  // concurrent calls with one challenge at most one answers true.
  virtual errors::Result<bool> ValidateToken(const std::string& id,
                                             const std::string& challenge) = 0;
};

// The file store under basePath ("tap"), with challenges under basePath/tokens. Construction
// makes both directories and removes expired challenges.
class FileBackend : public Backend {
 public:
  static errors::Result<std::shared_ptr<FileBackend>> New(const std::string& basePath);

  errors::Error CreateToken(const std::string& id, const std::string& challenge,
                            std::chrono::nanoseconds lifetime) override;
  errors::Error DeleteKey(const std::string& id) override;
  errors::Result<std::optional<AuthKey>> GetKey(const std::string& id) override;
  errors::Error SetKey(const AuthKey& key) override;
  errors::Error UpdateKey(const AuthKey& key) override;
  errors::Result<bool> ValidateToken(const std::string& id, const std::string& challenge) override;

 private:
  explicit FileBackend(const std::string& basePath);
  void cleanExpiredTokens();

  std::string baseKeyPath;
  std::string baseTokenPath;
  versioned::Store keys;
};

}  // namespace kivoCloud::tap
