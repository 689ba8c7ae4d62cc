/*
 * Decodes the handshake and API key request payloads from JSON and writes the API key requests
 * back out. Each FromJSON threads one error through a chain of Read calls: once a field fails, the
 * remaining reads do nothing and Done turns that first error into the result.
 */
#include "kivoCloud/cent_common/keys.h"

#include "platform/json/decode.h"

namespace kivoCloud::cent_common {

namespace {

// Reads the member into out, or keeps the first error.
template <typename T, typename Get>
void Read(const nlohmann::json& doc, std::string_view key, T& out, errors::Error& err, Get get) {
  // After the first failure later fields are skipped, so the reported error is the earliest
  // failing field in call order.
  if (err) return;
  auto v = get(doc, key);
  if (!v) {
    // On failure out is left unchanged.
    err = v.error();
  } else {
    out = *v;
  }
}

// An optional integer: absent or null stays nullopt.
void ReadOptionalInt(const nlohmann::json& doc, std::string_view key, std::optional<int64_t>& out,
                     errors::Error& err) {
  const nlohmann::json* member = json::Find(doc, key);
  // Example: {"valid_till": null} and {} both leave ValidTill nullopt; {"valid_till": 5} sets 5; a
  // string there gives the error from GetInt.
  if (err || !member || member->is_null()) return;
  int64_t value = 0;
  Read(doc, key, value, err, json::GetInt);
  // out is set only on success, so a failed read keeps it nullopt.
  if (!err) out = value;
}

// A list that stays nullopt when absent or null, as a nil slice.
void ReadGroups(const nlohmann::json& doc, std::optional<std::vector<std::string>>& out,
                errors::Error& err) {
  const nlohmann::json* member = json::Find(doc, "groups");
  // An absent or null "groups" stays nullopt, while [] becomes an empty list, so callers can tell
  // "not given" from "none".
  if (err || !member || member->is_null()) return;
  std::vector<std::string> groups;
  Read(doc, "groups", groups, err, json::GetStringList);
  if (!err) out = std::move(groups);
}

template <typename T>
errors::Result<T> Done(T value, const errors::Error& err) {
  // The value built so far is discarded when any read failed.
  if (err) return std::unexpected(err);
  return value;
}

}  // namespace

errors::Result<HandReqPayload> HandReqPayload::FromJSON(const nlohmann::json& doc) {
  HandReqPayload p;
  errors::Error err;
  Read(doc, "id", p.Id, err, json::GetString);
  return Done(p, err);
}

errors::Result<ShakeReqPayload> ShakeReqPayload::FromJSON(const nlohmann::json& doc) {
  ShakeReqPayload p;
  errors::Error err;
  Read(doc, "id", p.Id, err, json::GetString);
  Read(doc, "secret", p.Secret, err, json::GetString);
  return Done(p, err);
}

void CreateAPIKeyRequest::ToJSON(json::Writer& w) const {
  // valid_till goes through FieldOmitEmpty, the other fields through Field.
  w.Object()
      .Field("id", Id)
      .Field("ttl", TTL)
      .FieldOmitEmpty("valid_till", ValidTill)
      .Field("groups", Groups)
      .Field("publicKey", PublicKey);
}

errors::Result<CreateAPIKeyRequest> CreateAPIKeyRequest::FromJSON(const nlohmann::json& doc) {
  CreateAPIKeyRequest r;
  errors::Error err;
  Read(doc, "id", r.Id, err, json::GetString);
  // TTL is read with the plain Read, so unlike valid_till its failure is an error.
  Read(doc, "ttl", r.TTL, err, json::GetInt);
  ReadOptionalInt(doc, "valid_till", r.ValidTill, err);
  ReadGroups(doc, r.Groups, err);
  Read(doc, "publicKey", r.PublicKey, err, json::GetString);
  return Done(r, err);
}

void UpdateAPIKeyRequest::ToJSON(json::Writer& w) const {
  w.Object()
      .Field("id", Id)
      .Field("ttl", TTL)
      .FieldOmitEmpty("valid_till", ValidTill)
      .Field("groups", Groups);
}

errors::Result<UpdateAPIKeyRequest> UpdateAPIKeyRequest::FromJSON(const nlohmann::json& doc) {
  UpdateAPIKeyRequest r;
  errors::Error err;
  Read(doc, "id", r.Id, err, json::GetString);
  Read(doc, "ttl", r.TTL, err, json::GetInt);
  ReadOptionalInt(doc, "valid_till", r.ValidTill, err);
  ReadGroups(doc, r.Groups, err);
  return Done(r, err);
}

errors::Result<DeleteAPIKeyRequest> DeleteAPIKeyRequest::FromJSON(const nlohmann::json& doc) {
  DeleteAPIKeyRequest r;
  errors::Error err;
  Read(doc, "id", r.Id, err, json::GetString);
  return Done(r, err);
}

}  // namespace kivoCloud::cent_common
