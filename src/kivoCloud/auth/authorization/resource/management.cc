/*
 * Answers access questions for the request's user by passing the user's groups to the Controller;
 * the root user and requests without a user skip the Controller and keep every id.
 */
#include "kivoCloud/auth/authorization/resource/management.h"

namespace kivoCloud::auth::authorization::resource {

errors::Result<bool> Management::HasAccessToTemplate(const context::Context& ctx, const Id& id,
                                                     const Permission& permission) {
  // A one-element set: the user has access exactly when id survives the filter.
  IdSet ids{id};
  if (errors::Error err =
          FilterResources(UserFromContext(ctx), ids, kTypeTemplate, kDefaultIdType, permission)) {
    return std::unexpected(err);
  }
  return ids.contains(id);
}

errors::Error Management::FilterResources(const std::optional<User>& user, IdSet& ids,
                                          const Type& type, const IdType& idType,
                                          const Permission& permission) {
  if (!user || user->IsSuperUser()) return {};
  return controller->FilterResourcesWithPermission(user->Groups, ids, type, idType, permission);
}

}  // namespace kivoCloud::auth::authorization::resource
