// User: the authenticated caller of one request, carried in the request's context under the key
// "user", and the helpers for a root caller acting on behalf of a user.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/context/context.h"
#include "platform/errors/errors.h"
#include "platform/http/header.h"

namespace http {
class Request;
}

namespace kivoCloud::auth {

class User {
 public:
  User() = default;
  User(std::string name, std::vector<std::string> groups)
      : Name(std::move(name)), Groups(std::move(groups)) {}

  std::string Name;                 // "root" for the root user
  std::vector<std::string> Groups;  // names of the user's permission groups

  bool IsSuperUser() const { return isSuper; }
  // True for the root user, else whether group is one of Groups exactly (case-sensitive).
  bool HasAccessToGroup(const std::string& group) const;

 private:
  friend User NewSuperUser();
  bool isSuper = false;
};

// The root user: name "root", no groups; the only user that IsSuperUser.
User NewSuperUser();

// The context key's type: its text form is "context:" followed by the key.
struct contextKey {
  std::string key;
  std::string String() const { return "context:" + key; }
};
inline const contextKey kUserContextKey{"user"};

// The user stored in ctx, or nullopt.
std::optional<User> UserFromContext(const context::Context& ctx);
// A child of ctx carrying user.
context::Context ContextWithUser(const context::Context& ctx, User user);

// The user a root caller acts for: from "X-Auth-User" and "X-Auth-Group" (split at every ",",
// untrimmed). Both empty: nullopt. A group without a user is an error.
errors::Result<std::optional<User>> GetUserContextFromRootRequest(const http::Header& header);

// Prepares an outgoing request made with the root token on behalf of the caller in the
// request's context: basic credentials "root" and rootToken, and, for a caller that is not root,
// "X-Auth-User" and "X-Auth-Group".
void SetUserContextToRootRequest(http::Request& request, const std::string& rootToken);

}  // namespace kivoCloud::auth
