// BlobWriter: a writable stream that uploads one object while it is written. Bytes gather into
// a part of PartSizeBytes; a full part goes up on its own task while writing goes on, at most
// Concurrency parts in flight (Write waits for a free slot), so memory stays at about
// PartSizeBytes x (Concurrency + 1). A body that fits into one part goes up as one PutObject at
// Close; a larger one as a multipart upload. Only Close finishes the object, and only when every
// part went up and the context is still live; a writer destroyed without Close (its source broke
// off), a failed part or an ended context aborts the upload and leaves the object as it was.
//
// Without SaveEmptyFiles, a writer that received no byte leaves the object untouched: Close then
// only checks that the object exists (the caller refers to a file the store already holds).
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/backend/s3/object_cache.h"
#include "platform/context/context.h"
#include "platform/s3/client.h"
#include "registry/storage/stream.h"

namespace internal::backend::s3 {

struct WriterConfig {
  std::shared_ptr<::s3::Client> Client;
  std::string Bucket;
  std::string Key;
  int64_t PartSizeBytes = 0;
  int Concurrency = 1;
  bool SaveEmptyFiles = false;
  // How long Close waits for an object that an empty write refers to.
  std::chrono::milliseconds ExistenceWait{30000};
  // When set, the object is forgotten there, and one put whole in one request of at most
  // kCachedObjectMax bytes is kept there, so that reading it back costs no request.
  std::shared_ptr<ObjectCache> Cache = nullptr;
};

inline constexpr size_t kCachedObjectMax = 64 * 1024;

class BlobWriter : public storage::Writer {
 public:
  // The upload's requests run under ctx.
  BlobWriter(const context::Context& ctx, WriterConfig conf);
  // A writer destroyed without Close abandons its upload: parts still queued are dropped and the
  // multipart upload is aborted.
  ~BlobWriter() override;
  BlobWriter(const BlobWriter&) = delete;
  BlobWriter& operator=(const BlobWriter&) = delete;

  // Fails with the upload's first error once a part failed.
  errors::Error Write(const char* data, size_t n) override;
  // Sends what remains and finishes the object; answers the upload's first error, or the
  // context's when it ended, and then leaves the object as it was.
  errors::Error Close() override;

  // Whether Close left the object untouched because nothing was written.
  bool Skipped() const { return skipped; }

 private:
  // Hands the current part to the upload tasks, waiting while Concurrency parts are pending.
  errors::Error sendPart();
  // One upload task: sends queued parts until the writer stops it.
  void uploadParts();
  // Stops the upload tasks once the queue is empty; answers the first error.
  errors::Error waitParts();
  void abort();
  errors::Error waitForObject();

  context::Context ctx;
  WriterConfig conf;
  std::string part;  // the part being filled
  int64_t written = 0;
  std::string uploadId;
  int nextPart = 1;
  bool closed = false;
  bool skipped = false;

  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::pair<int, std::string>> queued;  // parts waiting for a task
  int pending = 0;                                 // parts queued or being sent
  bool stopping = false;
  errors::Error failure;
  std::vector<::s3::CompletedPart> parts;
  std::vector<std::thread> tasks;  // at most Concurrency, started with the first part
};

}  // namespace internal::backend::s3
