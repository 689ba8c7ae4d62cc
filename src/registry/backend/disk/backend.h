// disk::Backend: the template set of the disk store, one directory per template under vm_dir.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "registry/backend/disk/disk_provider.h"
#include "registry/backend/disk/image_backend.h"
#include "registry/storage/storage.h"

namespace disk {

class Backend : public storage::VMBackend {
 public:
  Backend(std::shared_ptr<DiskProvider> provider, std::shared_ptr<ImageBackend> img_backend,
          std::shared_ptr<ImageBackend> sf_backend, std::string vm_dir)
      : provider(std::move(provider)),
        imgBackend(std::move(img_backend)),
        sfBackend(std::move(sf_backend)),
        vmDir(std::move(vm_dir)) {}

  std::string BaseName() const override { return vmDir; }
  errors::Result<std::shared_ptr<storage::VM>> Create(const context::Context& ctx,
                                                      const std::string& id,
                                                      const std::string& arch) override;
  errors::Error Delete(const context::Context& ctx, const std::string& id) override;
  storage::Capacity DiskInfo(const context::Context& ctx) override;
  errors::Result<std::shared_ptr<storage::VM>> Get(const context::Context& ctx,
                                                   const std::string& id) override;
  storage::Time LastUpdated(const context::Context& ctx) override;
  errors::Result<std::vector<std::shared_ptr<storage::VM>>> List(
      const context::Context& ctx) override;
  errors::Result<std::unique_ptr<storage::Stream>> OpenReader(const context::Context& ctx,
                                                              const std::string& path) override;
  // Renames vm_dir/ID to a hidden name in vm_dir.
  errors::Error Retire(const context::Context& ctx, const std::string& id) override;
  // The hidden retired directories in vm_dir (templates) and in each template directory
  // (versions), and the hidden directories an earlier process left half removed.
  errors::Result<std::vector<std::shared_ptr<storage::Retired>>> ListRetired(
      const context::Context& ctx) override;

  const std::shared_ptr<ImageBackend>& ImgBackend() const { return imgBackend; }
  const std::shared_ptr<ImageBackend>& SfBackend() const { return sfBackend; }

 private:
  const std::shared_ptr<DiskProvider> provider;
  const std::shared_ptr<ImageBackend> imgBackend;
  const std::shared_ptr<ImageBackend> sfBackend;
  const std::string vmDir;
};

// The template set in vm_dir (one path element) under the provider's base path.
errors::Result<std::shared_ptr<Backend>> NewDiskBackend(std::shared_ptr<DiskProvider> provider,
                                                        std::shared_ptr<ImageBackend> img_backend,
                                                        std::shared_ptr<ImageBackend> sf_backend,
                                                        const std::string& vm_dir);

}  // namespace disk
