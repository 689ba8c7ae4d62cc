// The records of sessions: the payload a client's bearer token carries, and a stored session.
#pragma once

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>

#include "kivoCloud/auth/user.h"
#include "platform/errors/errors.h"
#include "platform/json/writer.h"

namespace kivoCloud::auth::authentication::authenticators::sessions::types {

using Time = std::chrono::system_clock::time_point;

// What a bearer token decodes to.
struct AuthPayload {
  std::string UserName;
  std::string Token;
  std::string SessionId;

  void ToJSON(json::Writer& w) const;
  // Members match the fields without regard to case.
  static errors::Result<AuthPayload> FromJSON(const nlohmann::json& doc);
};

// One session as stored: only the bcrypt hash of its token is kept.
struct Session {
  Time Expiration;
  std::string Id;           // UUIDv4
  std::string HashedToken;  // bcrypt hash (bytes; base64 in the file)
  auth::User User;          // name and groups; never root

  bool IsExpired() const { return std::chrono::system_clock::now() > Expiration; }

  void ToJSON(json::Writer& w) const;
  static errors::Result<Session> FromJSON(const nlohmann::json& doc);
};

}  // namespace kivoCloud::auth::authentication::authenticators::sessions::types
