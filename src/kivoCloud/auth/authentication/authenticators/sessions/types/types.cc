/*
 * Converts session records to and from JSON. AuthPayload uses the fields userName, token and
 * sessionId. Session uses Expiration, Id, HashedToken (the hash bytes in standard base64) and a
 * User object with name and groups. These are the same names ToJSON writes, so a stored file reads
 * back.
 */
#include "kivoCloud/auth/authentication/authenticators/sessions/types/types.h"

#include "platform/encoding/base64.h"
#include "platform/fmt/fmt.h"
#include "platform/json/decode.h"
#include "platform/timefmt/timefmt.h"

namespace kivoCloud::auth::authentication::authenticators::sessions::types {

void AuthPayload::ToJSON(json::Writer& w) const {
  w.Object().Field("userName", UserName).Field("token", Token).Field("sessionId", SessionId);
}

// All three fields are required; the first one json::GetString rejects is the error returned.
errors::Result<AuthPayload> AuthPayload::FromJSON(const nlohmann::json& doc) {
  auto user = json::GetString(doc, "userName");
  if (!user) return std::unexpected(user.error());
  auto token = json::GetString(doc, "token");
  if (!token) return std::unexpected(token.error());
  auto id = json::GetString(doc, "sessionId");
  if (!id) return std::unexpected(id.error());
  return AuthPayload{*user, *token, *id};
}

void Session::ToJSON(json::Writer& w) const {
  // Writes the user as an object with the lower-case keys name and groups, which FromJSON reads
  // back.
  struct UserRecord {
    const auth::User& u;
    void ToJSON(json::Writer& w) const {
      w.Object().Field("name", u.Name).Field("groups", u.Groups);
    }
  };
  w.Object()
      .Field("Expiration", Expiration)
      .Field("Id", Id)
      .Field("HashedToken", base64::StdEncode(HashedToken))
      .Field("User", UserRecord{User});
}

errors::Result<Session> Session::FromJSON(const nlohmann::json& doc) {
  Session s;
  auto expiration = json::GetString(doc, "Expiration");
  if (!expiration) return std::unexpected(expiration.error());
  // A time that timefmt::Parse rejects rejects the whole session.
  auto when = timefmt::Parse(*expiration);
  if (!when) return std::unexpected(when.error());
  s.Expiration = *when;
  auto id = json::GetString(doc, "Id");
  if (!id) return std::unexpected(id.error());
  s.Id = *id;
  auto hashed = json::GetString(doc, "HashedToken");
  if (!hashed) return std::unexpected(hashed.error());
  auto bytes = base64::StdDecode(*hashed);
  if (!bytes) return std::unexpected(errors::New("illegal base64 data in \"HashedToken\""));
  s.HashedToken = *bytes;
  const nlohmann::json* user = json::Find(doc, "User");
  // A missing or null User leaves the default auth::User, while a User that is present must have
  // both name and groups.
  if (user && !user->is_null()) {
    auto name = json::GetString(*user, "name");
    if (!name) return std::unexpected(name.error());
    auto groups = json::GetStringList(*user, "groups");
    if (!groups) return std::unexpected(groups.error());
    s.User = auth::User(*name, *groups);
  }
  return s;
}

}  // namespace kivoCloud::auth::authentication::authenticators::sessions::types
