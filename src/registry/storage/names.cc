/*
 * Validates client-chosen names against the names a store keeps for itself. Every check first
 * requires single path elements via path::IsName. The stricter checks then exclude control
 * characters, upload temporaries, hidden names and bookkeeping names.
 */
#include "registry/storage/names.h"

#include <algorithm>
#include <array>
#include <string>

#include "platform/path/name.h"
#include "registry/storage/digest.h"
#include "registry/storage/errors.h"

namespace storage {
namespace {

// The files of a version that hold its own facts rather than what the client uploaded.
constexpr std::array<std::string_view, 7> kVersionBookkeeping = {
    "tag", "images", "state_files", "last_pull", "last_push", "upload", kDigestsFileName};

errors::Error invalid(std::string_view name) {
  return errors::Make<InvalidNameError>(std::string(name));
}

}  // namespace

// Hidden is tested by prefix or exact match only, so "size.cache.bak" is listed.
bool Hidden(std::string_view name) {
  return name.starts_with('.') || name.starts_with(kTmpSizeFilePrefix) || name == kSizeFileName ||
         name == kArchFileName;
}

errors::Error CheckName(std::string_view name) {
  if (!path::IsName(name)) return invalid(name);
  return {};
}

// This splits on "/" and checks each non-empty element; for example, "a//b/" checks "a" and "b".
// The bound start <= size also visits the trailing empty element. Both "" and "/" have no element
// and are refused.
errors::Error CheckPath(std::string_view path) {
  bool any = false;
  for (size_t start = 0; start <= path.size();) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view element = path.substr(start, end - start);
    if (!element.empty()) {
      if (!path::IsName(element)) return invalid(path);
      any = true;
    }
    start = end + 1;
  }
  if (!any) return invalid(path);
  return {};
}

errors::Error CheckTemplateId(std::string_view id) {
  if (!path::IsName(id) || path::HasControl(id) || Hidden(id)) return invalid(id);
  return {};
}

errors::Error CheckFileName(std::string_view name, FileKind kind) {
  if (!path::IsName(name) || path::HasControl(name) || name.ends_with(kUploadSuffix)) {
    return invalid(name);
  }
  // Version files also exclude the seven bookkeeping names, because those share the version's
  // directory.
  if (kind == FileKind::kVersionFile &&
      (Hidden(name) || std::ranges::find(kVersionBookkeeping, name) != kVersionBookkeeping.end())) {
    return invalid(name);
  }
  if (kind == FileKind::kSharedFile && name == kDigestDirName) return invalid(name);
  return {};
}

}  // namespace storage
