// ResponseRecorder is a ResponseWriter that keeps the answer in memory, for tests and for
// calling handlers in-process.
#pragma once

#include <string>

#include "platform/http/response_writer.h"

namespace http {

class ResponseRecorder : public ResponseWriter {
 public:
  int Code = 200;        // the status written, 200 until WriteHeader
  std::string Body;      // every byte written
  bool Flushed = false;  // whether Flush was called
  bool WroteHeader = false;

  // The live header the handler changes.
  http::Header& Header() override { return header_; }
  // The header as it was when the status was sent (the live one before that).
  const http::Header& ResultHeader() const { return WroteHeader ? sent_ : header_; }
  void WriteHeader(int code) override;
  errors::Result<size_t> Write(std::string_view data) override;
  bool CanFlush() const override { return true; }
  errors::Error Flush() override;

 private:
  http::Header header_;
  http::Header sent_;
};

}  // namespace http
