// Helpers shared by the files of the registry logic; not for other packages.
#pragma once

#include <set>
#include <string>

#include "platform/context/context.h"
#include "platform/errors/errors.h"
#include "registry/backend/dao/image_backend.h"

namespace registry_logic {

// Image and state file names listed by versions.
struct fileSets {
  std::set<std::string> images;
  std::set<std::string> stateFiles;
};

// Deletes from store every name that is not referenced, at most limit at once; failures are
// logged and skipped. Answers the names whose deletion failed.
std::set<std::string> deleteFiles(const context::Context& ctx, const std::set<std::string>& names,
                                  const std::set<std::string>& referenced,
                                  const dao::ImageBackend& store, int limit);

}  // namespace registry_logic
