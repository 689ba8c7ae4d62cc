// Resource grants: per permission group, which permissions it has on which resources (for this
// service, templates by id). The catalogue lists the permissions of each resource type.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/errors/errors.h"
#include "platform/json/writer.h"

namespace kivoCloud::auth::authorization::resource {

using Id = std::string;
using IdType = std::string;      // what an id means; "id" by default
using Type = std::string;        // "template" or "node"
using Permission = std::string;  // "list", "pull", ...

inline const Type kTypeTemplate = "template";
inline const Type kTypeNode = "node";
inline const IdType kDefaultIdType = "id";

struct Resource {
  resource::Id Id;
  resource::IdType IdType;
  resource::Type Type;
  std::vector<resource::Permission> Permissions;

  void ToJSON(json::Writer& w) const {
    w.Object()
        .Field("id", Id)
        .Field("id_type", IdType)
        .Field("type", Type)
        .Field("permissions", Permissions);
  }
};

using Resources = std::vector<Resource>;

// A list of resources from its JSON form (an array of {"id", "id_type", "type",
// "permissions"}); the error is the decoder's.
errors::Result<Resources> DecodeResources(std::string_view text);

struct permissionDetails {
  std::string Label;
  std::string Description;

  void ToJSON(json::Writer& w) const {
    w.Object().Field("label", Label).Field("description", Description);
  }
};

// The permissions each resource type offers.
const std::map<Type, std::map<Permission, permissionDetails>>& AvailablePermissionsByType();

// The resource types the endpoints accept; this service enables templates only.
using EnabledResourceTypes = std::set<Type>;

struct AvailablePermissionsResponseItem {
  Type ResourceType;
  std::map<Permission, permissionDetails> Permissions;

  void ToJSON(json::Writer& w) const {
    w.Object().Field("resource_type", ResourceType).Field("permissions", Permissions);
  }
};

extern const errors::Error ErrEmptySet;                      // "empty set"
extern const errors::Error ErrValidationFailed;              // "validation failed"
extern const errors::Error ErrMissingOrInvalidResourceId;    // "missing or invalid resource id"
extern const errors::Error ErrMissingOrInvalidResourceType;  // "missing or invalid resource type"
extern const errors::Error ErrMissingOrInvalidResourcePermissions;  // "... resource permissions"

// Checks each resource in order: an enabled type, an id, a known type and permissions of its
// type's catalogue. Every failure wraps ErrValidationFailed.
errors::Error Validate(const Resources& resources, const EnabledResourceTypes& enabled);

// Gives resources without an id type the default "id".
void SetDefaultIdType(Resources& resources);

// The resources that have at least one permission.
Resources FilterResourcesWithNonEmptyPermissions(const Resources& resources);

}  // namespace kivoCloud::auth::authorization::resource
