/*
 * Computes and parses SHA-256 digest text, and copies a stream while digesting it. CopyDigest
 * alternates between two halves of one buffer. Each filled half goes to a single background
 * hashing thread and is then written to dst while the hash runs and the other half is refilled.
 * The hasher holds at most one pending chunk: Submit blocks until the previous chunk is digested,
 * and Final blocks until the last one is.
 */
#include "registry/storage/digest.h"

#include <cctype>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "registry/storage/stream_fill.h"

namespace storage {

namespace {

// One hashing thread fed one chunk at a time; Submit waits for the chunk before, so a buffer
// is reused only once its bytes are digested.
class backgroundHash {
 public:
  backgroundHash() : thread_([this](std::stop_token stop) { run(stop); }) {}
  // Stop is requested under mu_ so run cannot miss it between testing its predicate and sleeping.
  // thread_, destroyed first as the last member, then joins before sha_ and mu_ go away.
  ~backgroundHash() {
    {
      std::lock_guard lock(mu_);
      thread_.request_stop();
    }
    cv_.notify_all();
  }

  void Submit(const char* data, size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return data_ == nullptr; });
    data_ = data;
    size_ = n;
    cv_.notify_all();
  }

  Digest Final() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return data_ == nullptr; });
    return sha_.Final();
  }

 private:
  void run(std::stop_token stop) {
    std::unique_lock lock(mu_);
    for (;;) {
      // A chunk still pending at stop is digested anyway, since only an empty slot ends the loop.
      cv_.wait(lock, [&] { return data_ != nullptr || stop.stop_requested(); });
      if (data_ == nullptr) return;
      lock.unlock();
      sha_.Update(data_, size_);
      lock.lock();
      data_ = nullptr;
      cv_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  const char* data_ = nullptr;
  size_t size_ = 0;
  crypto::Sha256 sha_;
  std::jthread thread_;  // last: started once the rest is built
};

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string DigestText(const Digest& digest) { return "sha256:" + crypto::Hex(digest); }

std::optional<Digest> ParseDigest(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) {
    text.remove_suffix(1);
  }
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) {
    text.remove_prefix(1);
  }
  constexpr std::string_view kPrefix = "sha256:";
  if (!text.starts_with(kPrefix)) return std::nullopt;
  text.remove_prefix(kPrefix.size());
  Digest digest;
  // There must be exactly two hex characters per digest byte; a shorter or longer text yields
  // none.
  if (text.size() != 2 * digest.size()) return std::nullopt;
  for (size_t i = 0; i < digest.size(); ++i) {
    int hi = hexValue(text[2 * i]);
    int lo = hexValue(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // Either letter case is accepted; for example "a5" gives 10 << 4 | 5 = 165.
    digest[i] = static_cast<unsigned char>(hi << 4 | lo);
  }
  return digest;
}

errors::Result<Copied> CopyDigest(const context::Context& ctx, Writer& dst, Reader& src) {
  // Two buffers: one is digested while the other is written and refilled.
  auto bufs = std::make_unique_for_overwrite<char[]>(2 * kCopyBufferSize);
  // This is declared after bufs, so it is destroyed first on an early return; its thread is joined
  // before the buffers are freed.
  backgroundHash hash;
  Copied copied;
  for (int turn = 0;; turn ^= 1) {
    if (errors::Error err = ctx.Err()) return std::unexpected(err);
    char* buf = bufs.get() + turn * kCopyBufferSize;
    auto filled = FillChunk(src, buf);
    if (!filled) return std::unexpected(filled.error());
    if (filled->size > 0) {
      hash.Submit(buf, filled->size);
      if (errors::Error err = dst.Write(buf, filled->size)) return std::unexpected(err);
      copied.bytes += static_cast<int64_t>(filled->size);
    }
    if (filled->end) break;
  }
  copied.digest = hash.Final();
  return copied;
}

}  // namespace storage
