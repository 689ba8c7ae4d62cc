// ImageBackend: a flat store of files under one key segment (the image store or the state-file
// store). Files are received under their final name: a write replaces the object when it
// brings at least one byte and leaves it untouched when it brings none.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/backend/s3/config.h"
#include "platform/s3/client.h"
#include "registry/storage/storage.h"

namespace internal::backend::s3 {

class ImageBackend : public storage::ImageBackend {
 public:
  ImageBackend(std::shared_ptr<::s3::Client> client, std::string bucket, std::string dir,
               Uploader uploader, Downloader downloader)
      : client(std::move(client)),
        bucket(std::move(bucket)),
        dir(std::move(dir)),
        uploader(uploader),
        downloader(downloader) {}

  std::string BaseName() const override { return dir; }
  errors::Error Delete(const context::Context& ctx, const std::string& name) override;
  std::string GetDownloadPath(const std::string& name) const override { return dir + "/" + name; }
  // A BlobWriter without SaveEmptyFiles.
  errors::Result<std::unique_ptr<storage::Writer>> OpenFileForWriting(
      const context::Context& ctx, const std::string& name) override;
  errors::Result<std::unique_ptr<storage::Stream>> OpenReader(const context::Context& ctx,
                                                              const std::string& name) override;
  // Always fails: "not implemented".
  errors::Error Rename(const context::Context& ctx, const std::string& old_name,
                       const std::string& new_name) override;
  // The stored names that end in the temporary suffix (none that this backend writes).
  errors::Result<std::vector<std::string>> ListUploads(const context::Context& ctx) override;
  // Digests are the objects DIR/.sha256/NAME.
  errors::Result<storage::Digest> GetDigest(const context::Context& ctx,
                                            const std::string& name) override;
  errors::Error SetDigest(const context::Context& ctx, const std::string& name,
                          const storage::Digest& digest) override;
  errors::Error DeleteDigest(const context::Context& ctx, const std::string& name) override;

 private:
  std::string digestKey(const std::string& name) const;

  std::shared_ptr<::s3::Client> client;
  std::string bucket;
  std::string dir;
  Uploader uploader;
  Downloader downloader;
};

}  // namespace internal::backend::s3
