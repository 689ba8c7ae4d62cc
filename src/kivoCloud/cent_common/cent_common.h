// Records shared with the wider product's services: the configuration error and the change
// notice of the permission stores.
#pragma once

#include <string>

#include "platform/errors/errors.h"

namespace kivoCloud::cent_common {

// A setting that makes an operation impossible; its text is Message.
class ConfigurationError : public errors::ErrorNode {
 public:
  explicit ConfigurationError(std::string message) : Message_(std::move(message)) {}
  std::string Message() const override { return Message_; }

 private:
  std::string Message_;
};

// A change in a store: Type says what happened, Key to what.
struct DBEvent {
  std::string Type;
  std::string Key;
};

}  // namespace kivoCloud::cent_common
