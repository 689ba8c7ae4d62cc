// A byte stream over a string for tests: whole, in small pieces (so that delimiters arrive
// split), or breaking after a number of bytes like a lost connection.
#pragma once

#include <algorithm>
#include <cstddef>
#include <limits>
#include <optional>
#include <string>

#include "platform/errors/errors.h"
#include "platform/io/io.h"

namespace testutil {

class StringReader : public io::Reader {
 public:
  struct Options {
    // The most bytes one Read hands out.
    size_t piece = std::numeric_limits<size_t>::max();
    // After this many bytes every Read fails with "connection reset by peer".
    std::optional<size_t> failAfter{};
  };

  explicit StringReader(std::string data) : StringReader(std::move(data), Options{}) {}
  StringReader(std::string data, Options options) : data_(std::move(data)), options_(options) {}

  errors::Result<size_t> Read(char* buf, size_t n) override {
    if (options_.failAfter && pos_ >= *options_.failAfter) {
      return std::unexpected(errors::New("connection reset by peer"));
    }
    size_t end = options_.failAfter ? std::min(data_.size(), *options_.failAfter) : data_.size();
    size_t count = std::min({n, options_.piece, end - pos_});
    std::copy_n(data_.data() + pos_, count, buf);
    pos_ += count;
    return count;
  }

 private:
  std::string data_;
  Options options_;
  size_t pos_ = 0;
};

}  // namespace testutil
