// The process-wide plain logger that library code and the access log write to. Start-up gives it
// an output that discards everything; tests may point it at a stream.
#pragma once

#include <atomic>
#include <mutex>
#include <ostream>
#include <string_view>

#include "platform/fmt/fmt.h"

namespace utils {

class Logger {
 public:
  // Null discards every line.
  void SetOutput(std::ostream* out);
  template <typename... Args>
  void Printf(std::string_view format, const Args&... args) {
    if (out_.load(std::memory_order_relaxed) == nullptr) return;
    Write(fmt::Sprintf(format, args...));
  }

 private:
  void Write(const std::string& line);
  std::mutex mu_;
  std::atomic<std::ostream*> out_ = nullptr;
};

Logger& PlainLogger();

}  // namespace utils
