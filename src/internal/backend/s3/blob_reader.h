// BlobReader: a readable, seekable stream over one object that fetches it in ranges of
// BufferSize bytes, so sequential reads cost one request per buffer and memory stays at one
// buffer. Used by one reader at a time.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/context/context.h"
#include "platform/s3/client.h"
#include "registry/storage/stream.h"

namespace internal::backend::s3 {

struct ReaderConfig {
  std::shared_ptr<::s3::Client> Client;
  std::string Bucket;
  std::string Key;
  int BufferSize = 0;
};

class BlobReader : public storage::Stream {
 public:
  errors::Result<size_t> Read(char* buf, size_t n) override;
  errors::Result<int64_t> Seek(int64_t offset, storage::Whence whence) override;
  // Drops the buffer; always succeeds.
  errors::Error Close() override;

 private:
  friend errors::Result<std::unique_ptr<BlobReader>> NewBlobReader(const context::Context&,
                                                                   ReaderConfig);
  BlobReader(const context::Context& ctx, ReaderConfig conf, int64_t size)
      : ctx(ctx), conf(std::move(conf)), objSize(size) {}

  context::Context ctx;
  ReaderConfig conf;
  int64_t objSize;
  int64_t objReaderPos = 0;
  std::vector<char> buf;
  int64_t bufStart = 0;
  int64_t bufWritten = 0;
  bool closed = false;
};

// Heads the object: NotFoundError ("object %q doesnt exist") when it is missing. No data is
// fetched yet. The reader's requests run under ctx.
errors::Result<std::unique_ptr<BlobReader>> NewBlobReader(const context::Context& ctx,
                                                          ReaderConfig conf);

}  // namespace internal::backend::s3
