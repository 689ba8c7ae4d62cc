// The session authenticator: turns the bearer token of a session opened through the key
// exchange back into its user, and opens, revokes and cleans sessions. Sessions in use are cached
// in memory; the store keeps only bcrypt hashes of their tokens. Thread-safe.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "kivoCloud/auth/authentication/authenticator/authenticator.h"
#include "kivoCloud/auth/authentication/authenticators/sessions/backends/backends.h"
#include "kivoCloud/auth/authentication/authenticators/sessions/types/types.h"

namespace kivoCloud::auth::authentication::authenticators::sessions {

namespace authenticator = ::kivoCloud::auth::authentication::authenticator;

// The payload of a request's "Authorization: Bearer ..." header; nullopt when there is none.
// The token is standard base64 of the payload's JSON; percent-escapes are decoded first, and
// "+" stays "+", so that plain and percent-encoded tokens both work.
errors::Result<std::optional<types::AuthPayload>> extractAuthPayload(const http::Request& request);

// The bearer token text for a payload, as clients send it after "Bearer ".
std::string EncodeAuthPayload(const types::AuthPayload& payload);

class Authenticator : public authenticator::Authenticator {
 public:
  Authenticator(std::shared_ptr<backends::SessionBackend> backend, std::chrono::nanoseconds ttl)
      : backend(std::move(backend)), ttl(ttl) {}

  std::string GetName() const override { return "Session"; }
  int Priority() const override { return 10; }
  authenticator::Result Authenticate(const http::Request& request) const override;

  struct Created {
    std::string SessionId;
    std::string Token;
  };
  // Opens a session for user (its name and groups).
  errors::Result<Created> Create(const auth::User& user);
  errors::Error CleanExpiredSessions();
  errors::Error RevokeAllByUser(const std::string& userName);

 private:
  static std::string cacheKey(const std::string& user, const std::string& id) {
    return user + "_" + id;
  }
  void addToCache(const types::Session& session) const;
  void removeFromCache(const types::Session& session) const;
  void dropExpiredFromCache() const;
  void revokeSession(const types::Session& session) const;

  mutable std::map<std::string, types::Session> cache;
  mutable std::mutex lock;
  std::shared_ptr<backends::SessionBackend> backend;
  std::chrono::nanoseconds ttl;
};

}  // namespace kivoCloud::auth::authentication::authenticators::sessions
