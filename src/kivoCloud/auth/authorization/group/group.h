// Group: a permission group, a named list of route names that its members may use; and Error,
// the error of a request that names an unusable group.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/errors/errors.h"
#include "platform/json/writer.h"

namespace kivoCloud::auth::authorization::group {

struct Permission;

struct Group {
  std::string Name;  // stored trimmed and lower-case
  // Route names; nullopt (JSON null) when the record had none. Names are not checked against
  // the routes: a name that no route has grants nothing.
  std::optional<std::vector<std::string>> Permissions;

  // Whether Permissions holds the permission's name exactly.
  bool HasPermission(const Permission& permission) const;

  void ToJSON(json::Writer& w) const {
    w.Object().Field("name", Name).Field("permissions", Permissions);
  }
  // "{Name:admins Permissions:[list_vms pull_vm]}"
  std::string String() const;
};

// A group from its JSON form {"name": ..., "permissions": [...]}.
errors::Result<Group> DecodeGroup(std::string_view text);

// An error caused by the request (answered with 400); its text is the message.
class Error : public errors::ErrorNode {
 public:
  explicit Error(std::string text) : text_(std::move(text)) {}
  std::string Message() const override { return text_; }

 private:
  std::string text_;
};

}  // namespace kivoCloud::auth::authorization::group
