// Helpers shared by the files of the registry logic; not for other packages.
#pragma once

#include <chrono>
#include <set>
#include <string>

#include "platform/context/context.h"
#include "platform/errors/errors.h"
#include "registry/backend/dao/image_backend.h"

namespace registry_logic {

// Lifetime of the cache entries of this package.
std::chrono::nanoseconds listVmsTTL();
// The most templates the detailed listing examines at once.
int listVmsConcurrency();

// Image and state file names listed by versions.
struct fileSets {
  std::set<std::string> images;
  std::set<std::string> stateFiles;
};

// Every name listed by any version (in-progress uploads included) of every template but
// ignored_id.
errors::Result<fileSets> getReferencedFiles(const context::Context& ctx,
                                            const std::string& ignored_id);

// Deletes from store every name that is not referenced; failures are logged and skipped.
void deleteFiles(const context::Context& ctx, const std::set<std::string>& names,
                 const std::set<std::string>& referenced, dao::ImageBackend& store);

}  // namespace registry_logic
