// Tail follows a file by name as it grows: it hands out complete lines as they are written,
// polls for more at the end, reopens the name from its start when the file is replaced (a
// rotation) and starts over when it is truncated. Lines are read on the caller's thread, one
// buffer at a time, so a follower holds one open file and a bounded buffer however fast the file
// grows.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/context/context.h"
#include "platform/errors/errors.h"
#include "platform/io/io.h"
#include "platform/sync/park.h"

namespace tail {

using Time = std::chrono::system_clock::time_point;

// One line, without its "\n", and when it was read.
struct Line {
  std::string Text;
  Time time;
};

struct Config {
  // Where reading starts: Offset bytes from Whence (kStart or kEnd), clamped to the file.
  int64_t Offset = 0;
  io::Whence Whence = io::Whence::kStart;
  // How often the end of the file and its name are looked at again while there is nothing to
  // read.
  std::chrono::milliseconds PollInterval{250};
  // A longer line is handed out in pieces of this many bytes.
  size_t MaxLineSize = 1 << 20;
};

// Next and Err belong to one thread at a time; Stop may be called from any thread.
class Tail {
 public:
  // Opens path, which must exist, at the configured position.
  static errors::Result<std::unique_ptr<Tail>> File(std::string path, Config config = {});
  ~Tail();
  Tail(const Tail&) = delete;
  Tail& operator=(const Tail&) = delete;

  // The next complete line, waiting for one as long as needed; nullopt once ctx ends, Stop was
  // called or reading failed (see Err).
  std::optional<Line> Next(const context::Context& ctx);
  // Makes a waiting and every later Next answer nullopt.
  void Stop();
  // The read error that ended the follower, if one did.
  const errors::Error& Err() const { return err_; }

 private:
  Tail(std::string path, Config config, int fd);
  // Reads what the file holds beyond the buffer; false at its end.
  errors::Result<bool> Fill();
  // The next complete line in the buffer, or a piece of MaxLineSize bytes of a longer one.
  std::optional<Line> TakeLine();
  // Looks at the name when the file ends: reopens a replaced file, rewinds a truncated one.
  // True when there may be more to read now.
  errors::Result<bool> CheckFile();
  // Waits one poll interval; false when ctx ended or Stop was called.
  bool Wait(const context::Context& ctx);

  const std::string path_;
  const Config config_;
  int fd_;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  int64_t pos_ = 0;  // bytes read from the open file
  std::string buf_;
  size_t start_ = 0;  // first byte of buf_ not yet handed out
  errors::Error err_;

  std::mutex mu_;
  platform::sync::Cond cv_;  // parks a follower that runs on a fiber
  bool stopped_ = false;
};

}  // namespace tail
