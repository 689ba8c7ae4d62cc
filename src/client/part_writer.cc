/*
 * Puts a transfer's bytes on disk through a fixed set of chunks, on a thread of its own. Write
 * copies into the chunk being filled and submits it when full. Run takes ready chunks in order,
 * hashes them, pwrites them at next_ and returns them to free_. Before any chunk, Run hashes the
 * bytes already below the starting offset, so Finish's digest covers the whole file. Fits sets
 * wants_room_ when room is short, and Run then calls on_room after freeing a chunk. A store error
 * stays in err_ and failed_ for later Writes and Finish.
 */
#include "client/part_writer.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/fsutil/fsutil.h"

namespace client {

PartWriter::PartWriter(int fd, std::string path, int64_t offset, std::function<void()> on_room)
    : fd_(fd), path_(std::move(path)), on_room_(std::move(on_room)), next_(offset) {
  for (size_t i = 0; i < kChunks; ++i) {
    // Every chunk is allocated up front, so memory stays at kChunks times kChunkSize.
    free_.push_back(Chunk{std::make_unique_for_overwrite<char[]>(kChunkSize), 0});
  }
  // Started last, once every member the thread touches is ready.
  thread_ = std::thread([this] { Run(); });
}

PartWriter::~PartWriter() {
  {
    std::lock_guard lock(mu_);
    // Run stops even with ready chunks unwritten; only Finish stores everything.
    abandoned_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

bool PartWriter::Fits(size_t n) {
  std::lock_guard lock(mu_);
  // Answering true makes the caller call Write, which then reports the failure.
  if (err_) return true;  // Write answers false at once
  // Free chunks plus what is left of the chunk being filled.
  size_t room = free_.size() * kChunkSize + (filling_.data ? kChunkSize - filling_.size : 0);
  wants_room_ = room < n;
  return !wants_room_;
}

bool PartWriter::Write(const char* data, size_t n) {
  while (n > 0) {
    if (!filling_.data) {
      std::unique_lock lock(mu_);
      // Blocks the caller when no chunk is free; calling Fits first avoids this wait.
      cv_.wait(lock, [&] { return !free_.empty() || err_; });
      if (err_) return false;
      filling_ = std::move(free_.back());
      free_.pop_back();
      filling_.size = 0;
    }
    size_t take = std::min(n, kChunkSize - filling_.size);
    std::memcpy(filling_.data.get() + filling_.size, data, take);
    filling_.size += take;
    data += take;
    n -= take;
    if (filling_.size == kChunkSize) {
      std::lock_guard lock(mu_);
      SubmitLocked();
    }
  }
  // Written bytes may still be unstored, so a failure can surface on a later Write.
  return !failed_.load(std::memory_order_relaxed);
}

void PartWriter::SubmitLocked() {
  ready_.push_back(std::move(filling_));
  filling_ = Chunk{};
  cv_.notify_all();
}

errors::Result<std::string> PartWriter::Finish() {
  std::unique_lock lock(mu_);
  // A partly filled last chunk would otherwise never be stored.
  if (filling_.data && filling_.size > 0) SubmitLocked();
  finishing_ = true;
  cv_.notify_all();
  cv_.wait(lock, [&] { return done_; });
  if (err_) return std::unexpected(err_);
  return crypto::Hex(hash_.Final());
}

void PartWriter::Run() {
  // Done before any chunk is stored, so the hash takes the bytes in file order.
  errors::Error err = HashExisting(next_);
  std::unique_lock lock(mu_);
  while (!err && !abandoned_) {
    cv_.wait(lock, [&] { return !ready_.empty() || finishing_ || abandoned_; });
    // Finishing with nothing ready ends the loop; when abandoned, the remaining chunks are
    // dropped.
    if (ready_.empty() || abandoned_) break;
    Chunk chunk = std::move(ready_.front());
    ready_.pop_front();
    lock.unlock();
    err = Store(chunk);
    lock.lock();
    free_.push_back(std::move(chunk));
    cv_.notify_all();
    if (wants_room_ && on_room_) {
      wants_room_ = false;
      on_room_();
    }
  }
  if (err) {
    err_ = err;
    failed_ = true;
  }
  done_ = true;
  cv_.notify_all();
  // A transfer waiting for room learns of the failure through Fits.
  if (err && wants_room_ && on_room_) on_room_();
}

errors::Error PartWriter::HashExisting(int64_t end) {
  if (end == 0) return {};
  auto buf = std::make_unique_for_overwrite<char[]>(kChunkSize);
  for (int64_t at = 0; at < end;) {
    size_t want = static_cast<size_t>(std::min<int64_t>(end - at, kChunkSize));
    ssize_t n = ::pread(fd_, buf.get(), want, at);
    if (n < 0 && errno == EINTR) continue;
    // A read of 0 before end means the file is shorter than the offset, so it counts as EIO.
    if (n <= 0) return fsutil::SysError("read", path_, n < 0 ? errno : EIO);
    hash_.Update(buf.get(), static_cast<size_t>(n));
    at += n;
  }
  return {};
}

errors::Error PartWriter::Store(const Chunk& chunk) {
  hash_.Update(chunk.data.get(), chunk.size);  // while the bytes are in the cache
  for (size_t done = 0; done < chunk.size;) {
    // Each write is at most kWriteSize; short writes continue from where they stopped.
    ssize_t w =
        ::pwrite(fd_, chunk.data.get() + done, std::min(chunk.size - done, kWriteSize), next_);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return fsutil::SysError("write", path_, errno);
    done += static_cast<size_t>(w);
    next_ += w;
  }
  return {};
}

}  // namespace client
