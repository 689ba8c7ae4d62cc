// dao::ImageBackend: one flat file store (image store or state-file store) with file sizes and
// existence checks added; every plain operation is called on Storage(). A cheap copyable handle;
// it owns no storage.
#pragma once

#include <memory>
#include <string>

#include "registry/storage/storage.h"

namespace dao {

class ImageBackend {
 public:
  explicit ImageBackend(std::shared_ptr<storage::ImageBackend> store) : store_(std::move(store)) {}

  // The file's size: its stream's end offset. OpenReader's errors (NotFoundError included) are
  // answered as they are.
  errors::Result<int64_t> GetFileSize(const context::Context& ctx, const std::string& name) const;
  // True when GetFileSize succeeds; false without error when the file is missing.
  errors::Result<bool> FileExists(const context::Context& ctx, const std::string& name) const;

  // The store itself, for every plain operation (BaseName, Delete, OpenReader, Rename, ...).
  const std::shared_ptr<storage::ImageBackend>& Storage() const { return store_; }

 private:
  std::shared_ptr<storage::ImageBackend> store_;
};

}  // namespace dao
