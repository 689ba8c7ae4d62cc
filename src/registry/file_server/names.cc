/*
 * Builds the messages of the two refusal errors, and the checks that produce InvalidNameError.
 * Every path is checked only for control characters. An upload's file name must also be a single
 * directory entry.
 */
#include "registry/file_server/names.h"

#include "platform/fmt/fmt.h"
#include "platform/path/name.h"

namespace file_server {
namespace {

constexpr std::string_view kControl = "it holds a control character";

errors::Error Invalid(std::string_view name, std::string_view reason) {
  return errors::Make<InvalidNameError>(std::string(name), std::string(reason));
}

}  // namespace

std::string InvalidNameError::Message() const {
  return fmt::Sprintf("invalid name %q: %s", Name, Reason);
}

std::string LogStorePathError::Message() const {
  return fmt::Sprintf("path %q belongs to the log store", Path);
}

errors::Error CheckPath(std::string_view path) {
  // Only control characters are refused here; ".." is left to the backend.
  if (path::HasControl(path)) return Invalid(path, kControl);
  return {};
}

errors::Error CheckFileName(std::string_view name) {
  if (path::HasControl(name)) return Invalid(name, kControl);
  // The control check comes first, so a name failing both reports the control character.
  if (!path::IsName(name)) return Invalid(name, "it names no single file");
  return {};
}

}  // namespace file_server
