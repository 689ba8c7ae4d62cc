// PartWriter stores the body of a download into its .part file and computes the SHA-256 of the
// whole file on a thread of its own, so that the thread receiving every download only copies
// what arrives. Bytes a resumed .part holds already are read back and hashed first. The
// receiving thread asks whether bytes fit before it hands them over, so that one file that
// falls behind holds back only its own transfer.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/crypto/sha256.h"
#include "platform/errors/errors.h"

namespace client {

class PartWriter {
 public:
  // The body goes into fd (open for reading and writing until Finish or destruction) from
  // offset on; bytes [0, offset) are the file's already. on_room is called (on the writing
  // thread) when room comes free after Fits answered false.
  PartWriter(int fd, std::string path, int64_t offset, std::function<void()> on_room = {});
  ~PartWriter();

  // Whether Write takes n bytes now without waiting (true too once writing failed, which
  // Write then answers); when not, on_room follows once a chunk is free again or writing
  // failed.
  bool Fits(size_t n);
  // Queues the next bytes of the body, waiting while a few MiB are queued; false once writing
  // failed (Finish says why).
  bool Write(const char* data, size_t n);
  // Writes and hashes what is queued: the whole file's digest in hexadecimal, or the first error.
  errors::Result<std::string> Finish();

 private:
  static constexpr size_t kChunkSize = 512 * 1024;
  static constexpr size_t kChunks = 16;
  // A chunk goes to the file in writes of this size: larger writes make the page cache take
  // large folios, which come from memory that was not freed lately and, on a virtual machine,
  // cost a fault in the host on first touch (measured: 1 GiB in 512 KiB writes took twice as
  // long as in 16 KiB writes).
  static constexpr size_t kWriteSize = 16 * 1024;

  struct Chunk {
    std::unique_ptr<char[]> data;
    size_t size = 0;
  };

  void Run();
  // Hashes [0, end) of the file as it stands.
  errors::Error HashExisting(int64_t end);
  errors::Error Store(const Chunk& chunk);
  // Hands the chunk being filled to the writing thread. REQUIRES: mu_ held.
  void SubmitLocked();

  const int fd_;
  const std::string path_;
  const std::function<void()> on_room_;
  int64_t next_;  // where the next stored byte goes; the writing thread's
  crypto::Sha256 hash_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Chunk> free_;  // chunks to fill
  std::deque<Chunk> ready_;  // filled, oldest first
  Chunk filling_;            // the receiving thread's
  bool finishing_ = false;   // nothing more comes: store what is ready
  bool abandoned_ = false;   // nothing more is wanted: stop
  bool done_ = false;
  bool wants_room_ = false;  // Fits came short: call on_room_ when a chunk is free
  errors::Error err_;
  std::atomic<bool> failed_{false};  // err_ is set
  std::thread thread_;               // last: starts when everything above is ready
};

}  // namespace client
