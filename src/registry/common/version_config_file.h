// The YAML configuration file that a client uploads with each version.
#pragma once

#include <string>
#include <string_view>

#include "platform/errors/errors.h"
#include "registry/storage/time.h"

namespace common {

// Only these keys are read; others are ignored. A key that is absent or null leaves its field at
// its default.
struct VersionConfigFile {
  std::string Name;                                 // "name"
  storage::Time CreationDate = storage::kZeroTime;  // "creation_date", a YAML timestamp
  std::string Description;                          // "description"
  std::string StateFile;                            // "state_file"
};

// Parses a configuration document. Malformed YAML, a top level that is not a mapping, or a known
// key of the wrong kind (a list where text is expected, a creation date that is not a timestamp)
// is an error with the YAML layer's text.
errors::Result<VersionConfigFile> ParseVersionConfigFile(std::string_view text);

}  // namespace common
