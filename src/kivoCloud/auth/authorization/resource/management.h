// Management: the per-template questions the registry handlers ask when resource management is
// on. The root user and requests without a user are never filtered.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "kivoCloud/auth/authorization/resource/controller.h"
#include "kivoCloud/auth/user.h"
#include "platform/context/context.h"

namespace kivoCloud::auth::authorization::resource {

class Management {
 public:
  Management(std::shared_ptr<Controller> controller, std::function<bool()> isEnabled)
      : controller(std::move(controller)), isEnabled(std::move(isEnabled)) {}

  bool Enabled() const { return isEnabled(); }
  // Whether the user of ctx may use template id with permission.
  errors::Result<bool> HasAccessToTemplate(const context::Context& ctx, const Id& id,
                                           const Permission& permission);
  // Removes from ids every id that user may not use; no user, or the root user, keeps them all.
  // The user's group names are matched exactly.
  errors::Error FilterResources(const std::optional<User>& user, IdSet& ids, const Type& type,
                                const IdType& idType, const Permission& permission);

 private:
  std::shared_ptr<Controller> controller;
  std::function<bool()> isEnabled;
};

}  // namespace kivoCloud::auth::authorization::resource
