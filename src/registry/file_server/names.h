// Paths and names in the file server, and the errors of those it refuses: names the store
// cannot hold as given (answered 400) and paths that belong to the central log store (403).
// Both are refused before any file is touched.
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

// A write into the directory of the central log store, which lies under the files root and is
// written by the log server alone: "path %q belongs to the log store".
class LogStorePathError : public errors::ErrorNode {
 public:
  explicit LogStorePathError(std::string path) : Path(std::move(path)) {}
  std::string Message() const override;
  std::string Path;
};

// CheckPath answers an InvalidNameError when path holds a NUL byte or another control character.
errors::Error CheckPath(std::string_view path);

// CheckFileName answers an InvalidNameError unless an upload's file name names one entry of a
// directory (path::IsName: not ".", "..", "/") and holds no control character.
errors::Error CheckFileName(std::string_view name);

}  // namespace file_server
