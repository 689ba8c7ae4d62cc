/*
 * Measures files in one store by opening a reader and seeking to its end. FileExists reuses that
 * measure and turns only a not-found failure into false.
 */
#include "registry/backend/dao/image_backend.h"

namespace dao {

errors::Result<int64_t> ImageBackend::GetFileSize(const context::Context& ctx,
                                                  const std::string& name) const {
  auto stream = store_->OpenReader(ctx, name);
  if (!stream) return std::unexpected(stream.error());
  // The end offset is the length in bytes; the stream is closed whether or not the seek succeeded.
  errors::Result<int64_t> end = (*stream)->Seek(0, storage::Whence::kEnd);
  (*stream)->Close();
  return end;
}

errors::Result<bool> ImageBackend::FileExists(const context::Context& ctx,
                                              const std::string& name) const {
  errors::Result<int64_t> size = GetFileSize(ctx, name);
  if (size) return true;
  if (errors::As<storage::NotFoundError>(size.error())) return false;
  return std::unexpected(size.error());
}

}  // namespace dao
