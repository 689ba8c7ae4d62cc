// Authenticator: one way of recognising a caller; Manager: the process-wide chain of them that
// the authentication middleware asks, in priority order.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kivoCloud/auth/user.h"
#include "platform/errors/errors.h"

namespace http {
class Request;
}

namespace kivoCloud::auth::authentication::authenticator {

// What an authenticator made of a request. Ok: the request is User's. Not ok and no Err: the
// authenticator does not apply. Not ok with Err: it applies and the credentials are bad.
struct Result {
  std::optional<auth::User> User;
  bool Ok = false;
  errors::Error Err;
};

inline Result Authenticated(auth::User user) { return {std::move(user), true, {}}; }
inline Result NotApplicable() { return {}; }
inline Result Refused(errors::Error err) { return {std::nullopt, false, std::move(err)}; }

class Authenticator {
 public:
  virtual ~Authenticator() = default;
  // Called concurrently for many requests.
  virtual Result Authenticate(const http::Request& request) const = 0;
  virtual std::string GetName() const = 0;
  // Smaller runs earlier.
  virtual int Priority() const = 0;
};

// The chain of authenticators. Register only before serving starts; Authenticate is then
// thread-safe and takes no lock.
class Manager {
 public:
  // Adds a, keeping the list sorted by priority; equal priorities keep their registration order.
  void Register(std::shared_ptr<const Authenticator> a);
  // Asks every authenticator not named in skipAuthenticatorName in order; the first that
  // recognises the request wins. Otherwise the errors of those that refused, each as
  // "<name>: <error>", joined one per line; with no authenticator at all a ConfigurationError.
  Result Authenticate(const http::Request& request,
                      const std::vector<std::string>& skipAuthenticatorName) const;

 private:
  std::vector<std::shared_ptr<const Authenticator>> authenticators;
};

// The process-wide manager, made on first use.
Manager& GetInstance();

}  // namespace kivoCloud::auth::authentication::authenticator
