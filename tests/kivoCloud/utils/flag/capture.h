// Captures what is written to a standard stream while it is alive.
#pragma once

#include <iostream>
#include <sstream>

namespace flag {

class StreamCapture {
 public:
  explicit StreamCapture(std::ostream& stream)
      : stream_(stream), old_(stream.rdbuf(buf_.rdbuf())) {}
  ~StreamCapture() { stream_.rdbuf(old_); }
  std::string Text() const { return buf_.str(); }

 private:
  std::ostream& stream_;
  std::ostringstream buf_;
  std::streambuf* old_;
};

}  // namespace flag
