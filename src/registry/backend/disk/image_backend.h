// disk::ImageBackend: a flat store of files in one directory under the base path (the image store
// or the state-file store).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "registry/backend/disk/disk_provider.h"
#include "registry/storage/storage.h"

namespace disk {

class ImageBackend : public storage::ImageBackend {
 public:
  ImageBackend(std::string dir, std::shared_ptr<DiskProvider> provider)
      : dir(std::move(dir)), provider(std::move(provider)) {}

  std::string BaseName() const override { return dir; }
  errors::Error Delete(const context::Context& ctx, const std::string& name) override;
  std::string GetDownloadPath(const std::string& name) const override;
  errors::Result<std::unique_ptr<storage::Writer>> OpenFileForWriting(
      const context::Context& ctx, const std::string& name) override;
  errors::Result<std::unique_ptr<storage::Stream>> OpenReader(const context::Context& ctx,
                                                              const std::string& name) override;
  errors::Error Rename(const context::Context& ctx, const std::string& old_name,
                       const std::string& new_name) override;
  errors::Result<std::vector<std::string>> ListUploads(const context::Context& ctx) override;
  // Digests live in dir/.sha256/NAME, written under a temporary name and renamed.
  errors::Result<storage::Digest> GetDigest(const context::Context& ctx,
                                            const std::string& name) override;
  errors::Error SetDigest(const context::Context& ctx, const std::string& name,
                          const storage::Digest& digest) override;
  errors::Error DeleteDigest(const context::Context& ctx, const std::string& name) override;

 private:
  std::string digestDir() const;

  const std::string dir;
  const std::shared_ptr<DiskProvider> provider;
};

// A store in directory dir (one path element) under the provider's base path.
errors::Result<std::shared_ptr<ImageBackend>> NewImageBackend(
    std::shared_ptr<DiskProvider> provider, const std::string& dir);

}  // namespace disk
