// Errors shared by every store: a missing object, an empty upload, and a name that would leave the
// store's directories or keys.
#pragma once

#include <string>
#include <string_view>

#include "platform/errors/errors.h"

namespace storage {

// A template, version file, recorded size or stored file does not exist. The text is Msg itself.
class NotFoundError : public errors::ErrorNode {
 public:
  explicit NotFoundError(std::string msg = "") : Msg(std::move(msg)) {}
  std::string Message() const override { return Msg; }
  std::string Msg;
};

// A write received no bytes ("zero content").
extern const errors::Error ErrZeroContent;

// A template id, file name or store path that a store refuses because it would name something
// outside the store (empty, ".", "..", or holding "/", "\" or a NUL byte).
class InvalidNameError : public errors::ErrorNode {
 public:
  explicit InvalidNameError(std::string name) : Name(std::move(name)) {}
  std::string Message() const override;
  std::string Name;
};

// CheckName answers an InvalidNameError unless name is a usable single path element.
errors::Error CheckName(std::string_view name);

// CheckPath answers an InvalidNameError unless every "/"-separated element of path (empty ones
// aside) passes CheckName and there is at least one.
errors::Error CheckPath(std::string_view path);

}  // namespace storage
