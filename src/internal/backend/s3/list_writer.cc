/*
 * Keeps a version's file list in memory and rewrites the whole object after each write, so every
 * appended name is stored before Write returns.
 */
#include "internal/backend/s3/list_writer.h"

#include "registry/storage/errors.h"

namespace internal::backend::s3 {

errors::Result<std::unique_ptr<ListWriter>> OpenListWriter(const context::Context& ctx,
                                                           Bucket bucket, std::string key,
                                                           bool known_missing) {
  // A caller that knows the list is missing takes the not-found path without a read.
  auto existing = known_missing ? errors::Result<std::string>(std::unexpected(ObjectNotFound(key)))
                                : bucket.Read(ctx, key);
  std::string content;
  if (existing) {
    content = std::move(*existing);
  } else if (!errors::As<storage::NotFoundError>(existing.error())) {
    return std::unexpected(existing.error());
  } else if (errors::Error err = bucket.Write(ctx, key, "")) {
    return std::unexpected(err);
  }
  return std::unique_ptr<ListWriter>(
      new ListWriter(ctx, std::move(bucket), std::move(key), std::move(content)));
}

errors::Error ListWriter::Write(const char* data, size_t n) {
  content.append(data, n);
  // The bytes are appended before the put, so after a failed put the next successful write stores
  // them as well.
  return bucket.Write(ctx, key, content);
}

}  // namespace internal::backend::s3
