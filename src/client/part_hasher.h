// PartHasher computes the SHA-256 of a file that is being written, on a thread of its own: it
// reads back (from the page cache) what the writer reports as written, so that the writer's
// thread only receives and writes.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "platform/crypto/sha256.h"
#include "platform/errors/errors.h"

namespace client {

class PartHasher {
 public:
  // fd is read with pread from offset 0 and must stay open until Finish or destruction.
  PartHasher(int fd, std::string path);
  ~PartHasher();

  // Bytes [0, end) of the file are written.
  void Written(int64_t end);
  // Waits until every written byte is hashed; the digest in hexadecimal, or the read error.
  errors::Result<std::string> Finish();

 private:
  void Run(std::stop_token stop);

  const int fd_;
  const std::string path_;
  crypto::Sha256 hash_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  int64_t written_ = 0;
  bool finishing_ = false;
  bool done_ = false;
  errors::Error err_;
  std::jthread thread_;  // last: starts when everything above is ready
};

}  // namespace client
