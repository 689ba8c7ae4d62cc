/*
 * Converts an AuthKey to and from JSON. The RSA modulus and exponent are written as decimal JSON
 * numbers. They are read back either as numbers or as text, so values too large for a native
 * integer keep all their digits. Times are parsed with timefmt::Parse.
 */
#include "kivoCloud/tap/auth_key.h"

#include "platform/json/decode.h"
#include "platform/timefmt/timefmt.h"

namespace kivoCloud::tap {

namespace {

errors::Result<Time> GetTime(const nlohmann::json& doc, std::string_view key) {
  auto text = json::GetString(doc, key);
  if (!text) return std::unexpected(text.error());
  return timefmt::Parse(*text);
}

// A JSON integer of any size as decimal text (big ones arrive as text, see the decoder).
errors::Result<std::string> GetInteger(const nlohmann::json& doc, std::string_view key) {
  const nlohmann::json* v = json::Find(doc, key);
  // DecodeKeepingBigIntegers hands oversized integers over as strings, so the digits are taken as
  // they are. A small value such as an E of 65537 arrives as an integer, and dump() gives "65537".
  if (v && v->is_string()) return v->get<std::string>();
  if (v && v->is_number_integer()) return v->dump();
  return std::unexpected(
      errors::New("json: missing or invalid integer \"" + std::string(key) + "\""));
}

}  // namespace

void AuthKey::ToJSON(json::Writer& w) const {
  struct Public {
    const crypto::RSAPublicKey& key;
    void ToJSON(json::Writer& w) const {
      w.Object().Field("N", json::Number{key.NDecimal()}).Field("E", json::Number{key.EDecimal()});
    }
  };
  w.Object()
      .Field("Id", Id)
      .Field("PublicKey", Public{PublicKey})
      .Field("Created", Created)
      .Field("Expires", Expires);
}

// Fields are checked in the order Id, PublicKey.N, PublicKey.E, Created, Expires, and the first
// missing or malformed one is the error. FromDecimal can still refuse the pair after both parse.
errors::Result<AuthKey> AuthKey::Parse(std::string_view text) {
  auto doc = json::DecodeKeepingBigIntegers(text);
  if (!doc) return std::unexpected(doc.error());
  auto id = json::GetString(*doc, "Id");
  if (!id) return std::unexpected(id.error());
  const nlohmann::json* pub = json::Find(*doc, "PublicKey");
  if (!pub) return std::unexpected(errors::New("json: missing \"PublicKey\""));
  auto n = GetInteger(*pub, "N");
  if (!n) return std::unexpected(n.error());
  auto e = GetInteger(*pub, "E");
  if (!e) return std::unexpected(e.error());
  auto key = crypto::RSAPublicKey::FromDecimal(*n, *e);
  if (!key) return std::unexpected(key.error());
  auto created = GetTime(*doc, "Created");
  if (!created) return std::unexpected(created.error());
  auto expires = GetTime(*doc, "Expires");
  if (!expires) return std::unexpected(expires.error());
  return AuthKey{*id, *key, *created, *expires};
}

}  // namespace kivoCloud::tap
