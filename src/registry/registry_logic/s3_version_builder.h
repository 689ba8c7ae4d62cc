// S3VersionBuilder: the version builder of the S3 backend. Image and state files go straight
// under their final name: an object appears whole or not at all, and a part that breaks off
// leaves the object as it was, so no temporary name is needed.
#pragma once

#include "registry/registry_logic/disk_version_builder.h"

namespace registry_logic {

class S3VersionBuilder : public DiskVersionBuilder {
 public:
  explicit S3VersionBuilder(RegistryLogic& logic) : DiskVersionBuilder(logic) {}

 protected:
  bool writeSharedFile(const context::Context& ctx, const UploadedFile& file,
                       const dao::ImageBackend& store, storage::Writer* list,
                       std::map<std::string, int64_t>& sizes) override;
};

}  // namespace registry_logic
