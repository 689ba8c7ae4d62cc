/*
 * Rebuilds an APIKey from the JSON that ToJSON writes.
 */
#include "kivoCloud/api_keys/types/types.h"

#include "platform/json/decode.h"
#include "platform/timefmt/timefmt.h"

namespace kivoCloud::api_keys::types {

// id, expiration and created are required strings, and the two times are parsed by timefmt::Parse.
// groups may be absent or null (left as nullopt), but otherwise must be a list of strings. The
// first failing field ends parsing with its error.
errors::Result<APIKey> APIKey::Parse(std::string_view text) {
  auto doc = json::Decode(text);
  if (!doc) return std::unexpected(doc.error());
  APIKey key;
  auto id = json::GetString(*doc, "id");
  if (!id) return std::unexpected(id.error());
  key.Id = *id;
  if (const nlohmann::json* groups = json::Find(*doc, "groups"); groups && !groups->is_null()) {
    auto list = json::GetStringList(*doc, "groups");
    if (!list) return std::unexpected(list.error());
    key.Groups = *list;
  }
  for (auto [name, field] : {std::pair{"expiration", &key.Expiration}, {"created", &key.Created}}) {
    auto text = json::GetString(*doc, name);
    if (!text) return std::unexpected(text.error());
    auto when = timefmt::Parse(*text);
    if (!when) return std::unexpected(when.error());
    *field = *when;
  }
  return key;
}

}  // namespace kivoCloud::api_keys::types
