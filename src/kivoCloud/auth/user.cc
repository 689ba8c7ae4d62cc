/*
 * Builds User values and moves them in and out of request contexts and root-request headers.
 * SetUserContextToRootRequest writes the X-Auth headers in the form GetUserContextFromRootRequest
 * reads, joining groups with "," where the reader splits them.
 */
#include "kivoCloud/auth/user.h"

#include <algorithm>

#include "platform/http/request.h"
#include "platform/strings/strings.h"

namespace kivoCloud::auth {

bool User::HasAccessToGroup(const std::string& group) const {
  return isSuper || std::find(Groups.begin(), Groups.end(), group) != Groups.end();
}

User NewSuperUser() {
  User user("root", {});
  // isSuper is private and set only here, through the friend declaration.
  user.isSuper = true;
  return user;
}

std::optional<User> UserFromContext(const context::Context& ctx) {
  const std::any* value = ctx.Value(kUserContextKey.String());
  if (value == nullptr) return std::nullopt;
  // any_cast to a pointer gives null when the stored value is not a User, which is treated like no
  // user.
  const User* user = std::any_cast<User>(value);
  if (user == nullptr) return std::nullopt;
  return *user;
}

context::Context ContextWithUser(const context::Context& ctx, User user) {
  return context::WithValue(ctx, kUserContextKey.String(), std::move(user));
}

errors::Result<std::optional<User>> GetUserContextFromRootRequest(const http::Header& header) {
  std::string name = header.Get("X-Auth-User");
  std::string groups = header.Get("X-Auth-Group");
  if (name.empty() && groups.empty()) return std::nullopt;
  if (name.empty()) {
    return std::unexpected(
        errors::New("failed to authenticate root as a target user: X_AUTH_USER header is empty"));
  }
  User user(name, {});
  if (!groups.empty()) {
    // Splits at every comma. Example: "a,,b" gives a, "", b; "a," gives a and "". The last piece
    // has comma at npos, and substr then takes the rest.
    for (size_t start = 0;;) {
      size_t comma = groups.find(',', start);
      user.Groups.push_back(groups.substr(start, comma - start));
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  }
  return user;
}

void SetUserContextToRootRequest(http::Request& request, const std::string& rootToken) {
  request.SetBasicAuth("root", rootToken);
  std::optional<User> user = UserFromContext(request.Context());
  // A root caller gets only the basic credentials, with no X-Auth headers.
  if (!user || user->IsSuperUser()) return;
  request.Header.Set("X-Auth-User", user->Name);
  request.Header.Set("X-Auth-Group", strings::Join(user->Groups, ","));
}

}  // namespace kivoCloud::auth
