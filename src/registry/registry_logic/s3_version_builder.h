// S3VersionBuilder: the version builder of the S3 backend. Image and state files go straight
// under their final name (an object appears whole or not at all, so no temporary name is
// needed); after a failed push the files it wrote that no version lists are deleted again.
#pragma once

#include <string>
#include <vector>

#include "registry/registry_logic/disk_version_builder.h"

namespace registry_logic {

class S3VersionBuilder : public DiskVersionBuilder {
 public:
  explicit S3VersionBuilder(RegistryLogic& logic) : DiskVersionBuilder(logic) {}

 protected:
  bool writeSharedFile(const context::Context& ctx, const UploadedFile& file,
                       const dao::ImageBackend& store, storage::Writer* list,
                       std::map<std::string, int64_t>& sizes) override;
  void afterRollback(const context::Context& ctx) override;

 private:
  // The names of the image and state files this push wrote or referred to, in order.
  std::vector<std::string> imageFiles;
  std::vector<std::string> stateFiles;
};

}  // namespace registry_logic
