/*
 * Picks the version builder for the configured backend type; only "disk" is supported, and any
 * other type is an error naming it.
 */
#include "registry/registry_logic/version_builder.h"

#include "platform/fmt/fmt.h"
#include "registry/registry_logic/disk_version_builder.h"
#include "registry/registry_logic/registry_logic.h"

namespace registry_logic {

errors::Result<std::unique_ptr<VersionBuilder>> NewVersionBuilder() {
  if (BackendType() == "disk") return std::make_unique<DiskVersionBuilder>();
  return std::unexpected(fmt::Errorf("unsupported backend type: %s", BackendType()));
}

}  // namespace registry_logic
