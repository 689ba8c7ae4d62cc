// dao::ImageBackend: the wrapper over one flat file store (image store or state-file store) that
// adds file sizes and existence checks. A cheap copyable view; it owns no storage.
#pragma once

#include <memory>
#include <string>

#include "registry/storage/storage.h"

namespace dao {

class ImageBackend {
 public:
  explicit ImageBackend(std::shared_ptr<storage::ImageBackend> img_backend)
      : imgBackend(std::move(img_backend)) {}

  std::string BaseName() const { return imgBackend->BaseName(); }
  errors::Error Delete(const context::Context& ctx, const std::string& name) {
    return imgBackend->Delete(ctx, name);
  }
  std::string GetDownloadPath(const std::string& name) const {
    return imgBackend->GetDownloadPath(name);
  }
  errors::Result<std::unique_ptr<storage::Writer>> OpenFileForWriting(const context::Context& ctx,
                                                                      const std::string& name) {
    return imgBackend->OpenFileForWriting(ctx, name);
  }
  errors::Result<std::unique_ptr<storage::Stream>> OpenReader(const context::Context& ctx,
                                                              const std::string& name) {
    return imgBackend->OpenReader(ctx, name);
  }
  errors::Error Rename(const context::Context& ctx, const std::string& old_name,
                       const std::string& new_name) {
    return imgBackend->Rename(ctx, old_name, new_name);
  }

  // The file's size: its stream's end offset. OpenReader's errors (NotFoundError included) are
  // answered as they are.
  errors::Result<int64_t> GetFileSize(const context::Context& ctx, const std::string& name);
  // True when GetFileSize succeeds; false without error when the file is missing.
  errors::Result<bool> FileExists(const context::Context& ctx, const std::string& name);

  const std::shared_ptr<storage::ImageBackend>& Storage() const { return imgBackend; }

 private:
  std::shared_ptr<storage::ImageBackend> imgBackend;
};

}  // namespace dao
