// SuperUser: the root token. A caller with basic credentials "root" and the token (in the
// "Authorization" header or, percent-encoded, in the cookie "basic") is the root user, or acts
// for the user that "X-Auth-User" and "X-Auth-Group" name.
//
// Without a root token it accepts no credentials at all: it then does not apply to any request,
// so the other authenticators decide.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>

#include "kivoCloud/auth/authentication/authenticator/authenticator.h"

namespace kivoCloud::auth::authentication::authenticators::superUser {

inline constexpr int kBcryptCost = 4;
inline constexpr size_t kMinTokenLength = 10;

class SuperUser : public authenticator::Authenticator {
 public:
  // Installs token, hashed with bcrypt; the hash replaces the earlier one atomically. A token
  // that is empty, shorter than 10 bytes or longer than bcrypt reads (72 bytes) is refused.
  errors::Error SetToken(std::string_view token);

  authenticator::Result Authenticate(const http::Request& request) const override;
  std::string GetName() const override { return "SuperUser"; }
  int Priority() const override { return 0; }

 private:
  std::atomic<std::shared_ptr<const std::string>> passwordHash;
};

// The process-wide SuperUser, registered with the authenticator manager when the program loads.
SuperUser& Instance();
// SetToken on the process-wide SuperUser.
errors::Error SetToken(std::string_view token);

}  // namespace kivoCloud::auth::authentication::authenticators::superUser
