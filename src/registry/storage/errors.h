// Errors shared by every store: a missing object, an empty upload, and a name a store refuses.
#pragma once

#include <string>

#include "platform/errors/errors.h"

namespace storage {

// A template, version file, recorded size or stored file does not exist. The text is Msg itself,
// which names what is missing: an error that wraps it never ends in an empty cause.
class NotFoundError : public errors::ErrorNode {
 public:
  explicit NotFoundError(std::string msg) : Msg(std::move(msg)) {}
  std::string Message() const override { return Msg; }
  std::string Msg;
};

// A write received no bytes ("zero content").
extern const errors::Error ErrZeroContent;

// The store ran out of space (or of the caller's quota) while writing ("no space left in the
// store"); a backend's error carries it as a cause, found with errors::Is.
extern const errors::Error ErrNoSpace;

// A template id, file name or store path that a store refuses (see names.h): it would name
// something outside the store, or one of the store's own files.
class InvalidNameError : public errors::ErrorNode {
 public:
  explicit InvalidNameError(std::string name) : Name(std::move(name)) {}
  std::string Message() const override;
  std::string Name;
};

}  // namespace storage
