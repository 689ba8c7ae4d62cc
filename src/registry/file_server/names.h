// Paths and names in the file server: names the store cannot hold as given are refused before
// any file is touched, and answered 400.
#pragma once

#include <string>
#include <string_view>

#include "platform/errors/errors.h"

namespace file_server {

// A path or file name the store cannot hold: "invalid name %q: <reason>".
class InvalidNameError : public errors::ErrorNode {
 public:
  InvalidNameError(std::string name, std::string reason)
      : Name(std::move(name)), Reason(std::move(reason)) {}
  std::string Message() const override;
  std::string Name;
  std::string Reason;
};

// The reason of a name longer than the file system allows for one entry or a whole path.
inline constexpr std::string_view kNameTooLong = "too long for the file system";

// CheckPath answers an InvalidNameError when path holds a NUL byte or another control character.
errors::Error CheckPath(std::string_view path);

// CheckFileName answers an InvalidNameError unless an upload's file name names one entry of a
// directory (path::IsName: not ".", "..", "/") and holds no control character.
errors::Error CheckFileName(std::string_view name);

}  // namespace file_server
