// ListWriter: the writer of a version's file lists ("images", "state_files"). The lists are
// small (one name per line), so the writer keeps the whole list and puts it again after every
// write: each name is visible in the store as soon as it is written, before the file it names
// is received, so that a concurrent deletion already counts the file as used. Opening keeps
// what the list held and creates it when it is missing; a caller that knows the list is missing
// (a new upload's first opening) spares the read.
#pragma once

#include <memory>
#include <string>

#include "internal/backend/s3/objects.h"
#include "registry/storage/stream.h"

namespace internal::backend::s3 {

class ListWriter : public storage::Writer {
 public:
  errors::Error Write(const char* data, size_t n) override;
  errors::Error Close() override { return {}; }

 private:
  friend errors::Result<std::unique_ptr<ListWriter>> OpenListWriter(const context::Context&, Bucket,
                                                                    std::string, bool);
  ListWriter(const context::Context& ctx, Bucket bucket, std::string key, std::string content)
      : ctx(ctx), bucket(std::move(bucket)), key(std::move(key)), content(std::move(content)) {}

  context::Context ctx;
  Bucket bucket;
  std::string key;
  std::string content;
};

errors::Result<std::unique_ptr<ListWriter>> OpenListWriter(const context::Context& ctx,
                                                           Bucket bucket, std::string key,
                                                           bool known_missing = false);

}  // namespace internal::backend::s3
