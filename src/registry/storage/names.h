// Names in the stores: the names a store keeps for itself, and the checks that keep the names
// clients choose (template ids, file names) apart from them and inside the store.
#pragma once

#include <string_view>

#include "platform/errors/errors.h"

namespace storage {

// A template's recorded architecture and size, beside its versions.
inline constexpr std::string_view kArchFileName = "arch";
inline constexpr std::string_view kSizeFileName = "size.cache";
// Temporary size files of a template.
inline constexpr std::string_view kTmpSizeFilePrefix = "tmpsize_";
// A file (or version) being received carries its final name followed by this suffix.
inline constexpr std::string_view kUploadSuffix = ".upload";

// Hidden reports whether a listing of templates, versions or a version's files leaves name out:
// names beginning with "." or kTmpSizeFilePrefix, and kSizeFileName and kArchFileName.
bool Hidden(std::string_view name);

// CheckName answers an InvalidNameError unless name is a usable single path element (see
// path::IsName). Every store checks the names it is handed, so none leaves the store.
errors::Error CheckName(std::string_view name);

// CheckPath answers an InvalidNameError unless every "/"-separated element of path (empty ones
// aside) passes CheckName and there is at least one.
errors::Error CheckPath(std::string_view path);

// CheckTemplateId answers an InvalidNameError unless id names a template that a listing of the
// templates can show: a single path element without control characters that is not Hidden.
errors::Error CheckTemplateId(std::string_view id);

// What a client-chosen file name names.
enum class FileKind {
  kVersionFile,  // a file inside a version, beside the version's own bookkeeping files
  kSharedFile,   // an image or state file in a shared store
};

// CheckFileName answers an InvalidNameError unless a client may store a file of that kind under
// name: a single path element without control characters (the version's lists hold one name per
// line) and without the temporary kUploadSuffix; a version file must besides be listable (not
// Hidden) and none of the version's bookkeeping files ("tag", "images", "state_files",
// "last_pull", "last_push", "upload", "digests"); a shared file is not named as the store's
// digest directory.
errors::Error CheckFileName(std::string_view name, FileKind kind);

}  // namespace storage
