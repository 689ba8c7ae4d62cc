/*
 * Lends out and takes back fixed-size anonymous mappings through a process-wide free list guarded
 * by its mutex. TakeSendBuffer reuses a kept buffer or maps a new one, giving null when mapping
 * fails, and the deleter either keeps the returned buffer or unmaps it.
 */
#include "platform/http/send_buffers.h"

#include <sys/mman.h>

#include <mutex>
#include <vector>

namespace http::detail {

namespace {

// Free buffers kept for reuse (their pages stay committed); the others are unmapped.
constexpr size_t kKeptFree = 32;

struct FreeBuffers {
  std::mutex mu;
  std::vector<char*> free;
};

FreeBuffers& Free() {
  // Never destroyed, so buffers released late still find the list.
  static auto* buffers = new FreeBuffers;  // outlives every connection
  return *buffers;
}

}  // namespace

void SendBufferReturn::operator()(char* buf) const {
  FreeBuffers& f = Free();
  {
    std::lock_guard lock(f.mu);
    // With 32 already kept, the 33rd returned buffer is unmapped.
    if (f.free.size() < kKeptFree) {
      f.free.push_back(buf);
      return;
    }
  }
  ::munmap(buf, kSendBufferBytes);
}

SendBuffer TakeSendBuffer() {
  FreeBuffers& f = Free();
  {
    std::lock_guard lock(f.mu);
    if (!f.free.empty()) {
      char* buf = f.free.back();
      f.free.pop_back();
      return SendBuffer(buf);
    }
  }
  void* mapped =
      ::mmap(nullptr, kSendBufferBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return SendBuffer(mapped == MAP_FAILED ? nullptr : static_cast<char*>(mapped));
}

}  // namespace http::detail
