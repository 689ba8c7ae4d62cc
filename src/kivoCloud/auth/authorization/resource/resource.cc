/*
 * Defines the grant error values, the static permission catalogue, the JSON decoding of grant
 * lists and the checks applied to a list before it is stored. DecodeResources turns a request body
 * into Resources, Validate checks them against the enabled types and the catalogue, and
 * SetDefaultIdType and FilterResourcesWithNonEmptyPermissions normalise them.
 */
#include "kivoCloud/auth/authorization/resource/resource.h"

#include "platform/fmt/fmt.h"
#include "platform/json/decode.h"

namespace kivoCloud::auth::authorization::resource {

const errors::Error ErrEmptySet = errors::New("empty set");
const errors::Error ErrValidationFailed = errors::New("validation failed");
const errors::Error ErrMissingOrInvalidResourceId = errors::New("missing or invalid resource id");
const errors::Error ErrMissingOrInvalidResourceType =
    errors::New("missing or invalid resource type");
const errors::Error ErrMissingOrInvalidResourcePermissions =
    errors::New("missing or invalid resource permissions");

const std::map<Type, std::map<Permission, permissionDetails>>& AvailablePermissionsByType() {
  // A function-local static, built once on the first call; every caller gets a reference to the
  // same map.
  static const std::map<Type, std::map<Permission, permissionDetails>> catalogue = {
      {kTypeTemplate,
       {
           {"list", {"List Template", "List Template"}},
           {"pull", {"Pull Template", "Pull Template"}},
           {"push_tag", {"Push Template Tag", "Push Template Tag"}},
           {"delete_revert", {"Delete and/or Revert Template", "Delete and/or Revert Template"}},
           {"set_arch", {"Set Template Architecture", "Set Template Architecture"}},
           {"get_config", {"Get Template Configuration", "Get Template Configuration"}},
           {"save_image", {"Save Image Target", "Target Template for Save Image"}},
       }},
      {kTypeNode,
       {
           {"list", {"List Node", "List Node"}},
           {"create_instance", {"Create Instance", "Create Instance"}},
           {"change_config", {"Change Node Configuration", "Change Node Configuration"}},
           {"delete_template", {"Delete Template from Node", "Delete Template from Node"}},
           {"remove", {"Remove Node", "Remove Node"}},
           {"distribute", {"Distribute Template to Node", "Distribute Template to Node"}},
           {"force_upgrade", {"Force Node Upgrade", "Force Node Upgrade"}},
       }},
  };
  return catalogue;
}

errors::Result<Resources> DecodeResources(std::string_view text) {
  auto doc = json::Decode(text);
  if (!doc) return std::unexpected(doc.error());
  Resources out;
  // A JSON null document decodes to an empty list rather than an error.
  if (doc->is_null()) return out;
  if (!doc->is_array()) {
    return std::unexpected(errors::New("json: cannot unmarshal " + std::string(doc->type_name()) +
                                       " into a list of resources"));
  }
  for (const nlohmann::json& item : *doc) {
    // Null elements are not rejected here; they go through the same field reads as objects.
    if (!item.is_object() && !item.is_null()) {
      return std::unexpected(errors::New("json: cannot unmarshal " + std::string(item.type_name()) +
                                         " into a resource"));
    }
    Resource r;
    auto id = json::GetString(item, "id");
    auto id_type = json::GetString(item, "id_type");
    auto type = json::GetString(item, "type");
    auto permissions = json::GetStringList(item, "permissions");
    // All four fields are read before any is checked; the first failure in the order id, id_type,
    // type, permissions is returned and the whole list is rejected.
    for (const errors::Error* err :
         {id ? nullptr : &id.error(), id_type ? nullptr : &id_type.error(),
          type ? nullptr : &type.error(), permissions ? nullptr : &permissions.error()}) {
      if (err != nullptr) return std::unexpected(*err);
    }
    r.Id = *id;
    r.IdType = *id_type;
    r.Type = *type;
    r.Permissions = *permissions;
    out.push_back(std::move(r));
  }
  return out;
}

errors::Error Validate(const Resources& resources, const EnabledResourceTypes& enabled) {
  const auto& catalogue = AvailablePermissionsByType();
  for (const Resource& r : resources) {
    // The enabled check comes first and wraps ErrValidationFailed directly; the checks below build
    // their own error and are wrapped by ErrValidationFailed afterwards.
    if (!enabled.contains(r.Type)) {
      return fmt::Errorf("%w: unexpected resource type %q", ErrValidationFailed, r.Type);
    }
    errors::Error err;
    if (r.Id.empty()) {
      err = fmt::Errorf("%w: %q", ErrMissingOrInvalidResourceId, r.Id);
    } else if (r.Type != kTypeTemplate && r.Type != kTypeNode) {
      err = fmt::Errorf("%w: %q", ErrMissingOrInvalidResourceType, r.Type);
    } else {
      // at cannot throw here: the branch above has limited Type to the two catalogue keys.
      const auto& known = catalogue.at(r.Type);
      // Only the first unknown permission is reported; an empty permission list passes.
      for (const Permission& p : r.Permissions) {
        if (known.contains(p)) continue;
        err = fmt::Errorf("%w: resource id %q, resource type %q, resource permission %q",
                          ErrMissingOrInvalidResourcePermissions, r.Id, r.Type, p);
        break;
      }
    }
    // The inner error is formatted with %v after ErrValidationFailed, the value callers test for.
    if (err) return fmt::Errorf("%w: %v", ErrValidationFailed, err);
  }
  return {};
}

void SetDefaultIdType(Resources& resources) {
  for (Resource& r : resources) {
    // Only empty id types change; any other value is kept as given.
    if (r.IdType.empty()) r.IdType = kDefaultIdType;
  }
}

Resources FilterResourcesWithNonEmptyPermissions(const Resources& resources) {
  Resources out;
  for (const Resource& r : resources) {
    // Copies the kept entries; the input is left as it was.
    if (!r.Permissions.empty()) out.push_back(r);
  }
  return out;
}

}  // namespace kivoCloud::auth::authorization::resource
