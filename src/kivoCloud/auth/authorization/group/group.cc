/*
 * Matches a permission against a group's route-name list, formats a group for logs and decodes one
 * from JSON.
 */
#include "kivoCloud/auth/authorization/group/group.h"

#include <algorithm>

#include "kivoCloud/auth/authorization/group/permission.h"
#include "platform/json/decode.h"

namespace kivoCloud::auth::authorization::group {

bool Group::HasPermission(const Permission& permission) const {
  return Permissions &&
         std::find(Permissions->begin(), Permissions->end(), permission.Name) != Permissions->end();
}

std::string Group::String() const {
  std::string list;
  // A group with no list prints as "Permissions:[]".
  for (const std::string& p : Permissions.value_or(std::vector<std::string>{})) {
    if (!list.empty()) list += ' ';
    list += p;
  }
  return "{Name:" + Name + " Permissions:[" + list + "]}";
}

errors::Result<Group> DecodeGroup(std::string_view text) {
  auto doc = json::Decode(text);
  if (!doc) return std::unexpected(doc.error());
  // A JSON null passes this check as well as an object; any other document is an error.
  if (!doc->is_object() && !doc->is_null()) {
    return std::unexpected(errors::New("json: cannot unmarshal into a group"));
  }
  Group group;
  auto name = json::GetString(*doc, "name");
  if (!name) return std::unexpected(name.error());
  group.Name = std::move(*name);
  // A missing or null "permissions" leaves Permissions as nullopt, so both decode alike and grant
  // nothing; the name is kept as written, untrimmed.
  if (doc->is_object() && doc->contains("permissions") && !(*doc)["permissions"].is_null()) {
    auto permissions = json::GetStringList(*doc, "permissions");
    if (!permissions) return std::unexpected(permissions.error());
    group.Permissions = std::move(*permissions);
  }
  return group;
}

}  // namespace kivoCloud::auth::authorization::group
