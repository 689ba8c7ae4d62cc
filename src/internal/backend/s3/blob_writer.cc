/*
 * Streams one object into the store while it is written. Write fills a part string, and sendPart
 * hands each full part that more bytes follow to a queue. Up to Concurrency threads run
 * uploadParts to drain that queue, sharing the queue, the pending count, the first failure and the
 * completed parts under mu and cv. Close either puts the whole body in one PutObject or drains the
 * queue through waitParts and completes the multipart upload. Any failure, and the destructor of
 * an unclosed writer, ends in abort.
 */
#include "internal/backend/s3/blob_writer.h"

#include <algorithm>

#include "internal/backend/s3/config.h"
#include "internal/registry/metrics/metrics.h"
#include "klog/klog.h"
#include "platform/fmt/fmt.h"

namespace internal::backend::s3 {

namespace metrics = internal::registry::metrics;

namespace {
using namespace std::chrono_literals;
// The interval between HeadObject polls in waitForObject.
constexpr auto kExistencePoll = 200ms;
// What the upload tasks see once the writer was given up.
const errors::Error kAbandoned = errors::New("upload abandoned before its end");
}  // namespace

BlobWriter::BlobWriter(const context::Context& ctx, WriterConfig conf)
    : ctx(ctx), conf(std::move(conf)) {
  klog::Infof("uploading %q", this->conf.Key);
}

BlobWriter::~BlobWriter() {
  // Close already completed or aborted the upload.
  if (closed) return;
  {
    std::lock_guard lock(mu);
    // A recorded failure makes the tasks drop the parts still queued instead of sending them.
    if (!failure) failure = kAbandoned;
  }
  waitParts();
  abort();
  if (written > 0) klog::Infof("abandoned the upload of %q", conf.Key);
}

errors::Error BlobWriter::Write(const char* data, size_t n) {
  if (closed) return errors::New("write on closed writer");
  while (n > 0) {
    {
      std::lock_guard lock(mu);
      // Stops at the first part failure, whichever task reported it.
      if (failure) return failure;
    }
    // A full part goes up once more bytes follow, so that a body of one part is one PutObject.
    if (part.size() == static_cast<size_t>(conf.PartSizeBytes)) {
      if (errors::Error err = sendPart()) return err;
    }
    // sendPart moves the part away and leaves an empty string, so each new part reserves its
    // capacity again.
    if (part.capacity() < static_cast<size_t>(conf.PartSizeBytes)) part.reserve(conf.PartSizeBytes);
    // Example: with 20 MiB parts, a 45 MiB write fills one part and sends it when the next byte
    // arrives, then fills and sends a second. The last 5 MiB stay for Close.
    size_t take = std::min(n, static_cast<size_t>(conf.PartSizeBytes) - part.size());
    part.append(data, take);
    data += take;
    n -= take;
    written += static_cast<int64_t>(take);
    metrics::BackendS3TotalBytesWritten->Add(static_cast<double>(take));
  }
  return {};
}

errors::Error BlobWriter::sendPart() {
  // The multipart upload is created only at the first full part, so a body of one part never
  // creates one.
  if (uploadId.empty()) {
    auto id = conf.Client->CreateMultipartUpload(ctx, conf.Bucket, conf.Key);
    std::lock_guard lock(mu);
    if (!id) return failure = id.error();
    uploadId = *id;
  }
  std::unique_lock lock(mu);
  // Part numbers run from 1 to kMaxParts. One more part is refused, and the failure is recorded so
  // that later writes fail too.
  if (nextPart > kMaxParts) {
    return failure = fmt::Errorf("object %s is larger than %d parts of %d bytes", conf.Key,
                                 kMaxParts, conf.PartSizeBytes);
  }
  // Blocks the writer while Concurrency parts are queued or in flight; a failure also wakes it.
  cv.wait(lock, [&] { return pending < conf.Concurrency || failure; });
  if (failure) return failure;
  ++pending;
  queued.emplace_back(nextPart++, std::move(part));
  part = std::string();
  // A thread is started for each part until Concurrency threads exist; each then keeps serving the
  // shared queue.
  if (static_cast<int>(tasks.size()) < conf.Concurrency) {
    tasks.emplace_back([this] { uploadParts(); });
  }
  cv.notify_all();
  return {};
}

void BlobWriter::uploadParts() {
  std::unique_lock lock(mu);
  for (;;) {
    // Wakes for a queued part or for waitParts. A stopping task still drains the queue before it
    // returns.
    cv.wait(lock, [&] { return !queued.empty() || stopping; });
    if (queued.empty()) return;
    auto [number, body] = std::move(queued.front());
    queued.pop_front();
    // After a failure the remaining parts are dropped; the upload is aborted.
    errors::Result<std::string> etag = std::unexpected(failure);
    if (!failure) {
      // The lock is released for the request, so the writer can queue more parts and other tasks
      // can send theirs. The body is freed before the lock is taken again.
      lock.unlock();
      etag = conf.Client->UploadPart(ctx, conf.Bucket, conf.Key, uploadId, number, body);
      body = std::string();
      lock.lock();
    }
    --pending;
    if (etag) {
      // Parts are recorded in completion order, which is why Close sorts them.
      parts.push_back({number, *etag});
    } else if (!failure) {
      // Only the first error is kept.
      failure = etag.error();
    }
    cv.notify_all();
  }
}

errors::Error BlobWriter::waitParts() {
  {
    std::lock_guard lock(mu);
    stopping = true;
    cv.notify_all();
  }
  // Once stopping is set, the joins return after every queued part has been sent or dropped.
  for (std::thread& t : tasks) t.join();
  tasks.clear();
  std::lock_guard lock(mu);
  return failure;
}

void BlobWriter::abort() {
  // Either no multipart upload was created, or it was already completed or aborted.
  if (uploadId.empty()) return;
  // The caller's context may be gone; the abort still goes out.
  auto [abort_ctx, cancel] = context::WithTimeout(context::Background(), 30s);
  if (errors::Error err =
          conf.Client->AbortMultipartUpload(abort_ctx, conf.Bucket, conf.Key, uploadId)) {
    klog::Errorf("failed to abort the upload of %s: %s", conf.Key, err);
  }
  cancel();
  // Clearing the ID makes a second abort do nothing.
  uploadId.clear();
}

errors::Error BlobWriter::waitForObject() {
  auto deadline = std::chrono::steady_clock::now() + conf.ExistenceWait;
  for (;;) {
    auto head = conf.Client->HeadObject(ctx, conf.Bucket, conf.Key);
    if (head) return {};
    if (!::s3::IsNotFound(head.error())) return head.error();
    // Gives up before a poll would pass the deadline, or when ctx ends during the sleep. With the
    // default 30 s wait, that allows at most about 150 polls.
    if (std::chrono::steady_clock::now() + kExistencePoll > deadline ||
        !context::Sleep(ctx, kExistencePoll)) {
      return fmt::Errorf("exceeded max wait time for ObjectExists waiter: %w", head.error());
    }
  }
}

errors::Error BlobWriter::Close() {
  if (closed) return errors::New("close on closed writer");
  // Set first so the destructor never aborts again, whichever path Close takes.
  closed = true;
  errors::Error err;
  if (uploadId.empty()) {
    // Example: a writer opened for a file the store already holds and closed without a byte only
    // waits for that object to exist.
    if (written == 0 && !conf.SaveEmptyFiles) {
      skipped = true;
      if (errors::Error wait_err = waitForObject()) {
        klog::Errorf("failed to wait for object %q to exist within %s: %s", conf.Key,
                     conf.ExistenceWait, wait_err);
        return errors::Join({wait_err, fmt::Errorf("failed to wait for object %q to exist: %s",
                                                   conf.Key, wait_err)});
      }
      klog::Infof("skipping %q", conf.Key);
      return {};
    }
    // An ended context puts nothing: its body may not be whole.
    err = ctx.Err();
    // The entry is forgotten before the put, so a failed put cannot leave an older copy served.
    if (conf.Cache) conf.Cache->Forget(conf.Key);
    if (!err) err = conf.Client->PutObject(ctx, conf.Bucket, conf.Key, part);
    // Only bodies of at most kCachedObjectMax bytes are cached. They are stored under the
    // MD5-based version that a later read can compare.
    if (!err && conf.Cache && part.size() <= kCachedObjectMax) {
      conf.Cache->Put(ObjectCache::Kind::kContent, conf.Key, ObjectCache::ContentVersionOf(part),
                      part);
    }
  } else {
    if (conf.Cache) conf.Cache->Forget(conf.Key);
    // The remaining bytes go up as the last part, which may be smaller than PartSizeBytes.
    if (!part.empty()) sendPart();
    err = waitParts();
    if (!err) err = ctx.Err();
    if (!err) {
      // CompleteMultipartUpload is given the parts in ascending number.
      std::sort(parts.begin(), parts.end(),
                [](const auto& a, const auto& b) { return a.PartNumber < b.PartNumber; });
      err = conf.Client->CompleteMultipartUpload(ctx, conf.Bucket, conf.Key, uploadId, parts);
    }
    if (err) {
      abort();
    } else {
      // A completed upload needs no abort.
      uploadId.clear();
    }
  }
  part = std::string();
  if (err) {
    klog::Errorf("failed to upload object %s: %s", conf.Key, err);
    return err;
  }
  if (auto v = klog::V(1)) v.Infof("uploaded %q successfully", conf.Key);
  return {};
}

}  // namespace internal::backend::s3
