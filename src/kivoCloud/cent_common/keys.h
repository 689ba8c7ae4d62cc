// Wire records of the key exchange and of the API-key endpoints.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "platform/errors/errors.h"
#include "platform/json/writer.h"

namespace kivoCloud::cent_common {

// Written as the one-field object {"id": Id}; FromJSON returns a Result, which carries an error
// instead of a value when parsing fails.
struct HandReqPayload {
  std::string Id;
  void ToJSON(json::Writer& w) const { w.Object().Field("id", Id); }
  static errors::Result<HandReqPayload> FromJSON(const nlohmann::json& doc);
};

// Written as an object with "id" and then "secret".
struct ShakeReqPayload {
  std::string Id;
  std::string Secret;
  void ToJSON(json::Writer& w) const { w.Object().Field("id", Id).Field("secret", Secret); }
  static errors::Result<ShakeReqPayload> FromJSON(const nlohmann::json& doc);
};

// Only written here, with no FromJSON. Data goes out under "data" as whatever JSON value the
// json::Any holds.
struct ShakeResp {
  std::string Id;
  json::Any Data;
  void ToJSON(json::Writer& w) const { w.Object().Field("id", Id).Field("data", Data); }
};

// Unlike the payloads above, ToJSON is out of line. ValidTill and Groups may be absent, while TTL
// and PublicKey always have a value.
struct CreateAPIKeyRequest {
  std::string Id;
  int64_t TTL = 0;                   // seconds
  std::optional<int64_t> ValidTill;  // seconds since the Unix epoch
  std::optional<std::vector<std::string>> Groups;
  std::string PublicKey;  // base64 of a DER SubjectPublicKeyInfo; may be empty

  void ToJSON(json::Writer& w) const;
  static errors::Result<CreateAPIKeyRequest> FromJSON(const nlohmann::json& doc);
};

// Carries the same id, TTL, ValidTill and Groups as CreateAPIKeyRequest, but no PublicKey.
struct UpdateAPIKeyRequest {
  std::string Id;
  int64_t TTL = 0;
  std::optional<int64_t> ValidTill;
  std::optional<std::vector<std::string>> Groups;

  void ToJSON(json::Writer& w) const;
  static errors::Result<UpdateAPIKeyRequest> FromJSON(const nlohmann::json& doc);
};

// Written as the same one-field {"id": Id} object as HandReqPayload.
struct DeleteAPIKeyRequest {
  std::string Id;
  void ToJSON(json::Writer& w) const { w.Object().Field("id", Id); }
  static errors::Result<DeleteAPIKeyRequest> FromJSON(const nlohmann::json& doc);
};

}  // namespace kivoCloud::cent_common
