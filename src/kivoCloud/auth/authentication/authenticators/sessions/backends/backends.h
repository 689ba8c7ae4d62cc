// Where sessions are kept: SessionBackend, and its only implementation, one JSON file per
// session in a directory per user.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "kivoCloud/auth/authentication/authenticators/sessions/types/types.h"
#include "platform/errors/errors.h"

namespace kivoCloud::auth::authentication::authenticators::sessions::backends {

class SessionBackend {
 public:
  virtual ~SessionBackend() = default;
  virtual errors::Error CleanExpiredSessions() = 0;
  virtual errors::Error DeleteSession(const types::Session& session) = 0;
  virtual errors::Error DeleteUserSessions(const std::string& userName) = 0;
  // The stored session the payload names; nullopt when there is none or it cannot be read.
  virtual std::optional<types::Session> GetSession(const types::AuthPayload& payload) = 0;
  virtual errors::Error StoreSession(const types::Session& session) = 0;
};

// The file store over basePath (created, mode 0777 before the umask, when missing). Fails with
// "NewFileBackend: could not create base path %s: %s". A user name or session id that cannot
// name a directory entry (versioned::ValidName) never names a file: GetSession finds nothing,
// StoreSession refuses it and the deletions leave every file alone.
errors::Result<std::shared_ptr<SessionBackend>> NewFileBackend(const std::string& basePath);

}  // namespace kivoCloud::auth::authentication::authenticators::sessions::backends
