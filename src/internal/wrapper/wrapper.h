// Response writers that remember the status code sent through them, for the request metrics.
#pragma once

#include "platform/http/response_writer.h"

namespace internal::wrapper {

// A response writer that also answers the status code it has seen.
class ResponseWriterInterface : public http::ResponseWriter {
 public:
  virtual int GetStatusCode() const = 0;
};

// Wraps a writer and records StatusCode: the code given to WriteHeader, 200 when a body is written
// first, 0 while neither happened. Every call is forwarded unbuffered.
class ResponseWriter : public ResponseWriterInterface {
 public:
  explicit ResponseWriter(http::ResponseWriter& w) : w_(w) {}

  int StatusCode = 0;

  int GetStatusCode() const override { return StatusCode; }
  http::Header& Header() override { return w_.Header(); }
  void WriteHeader(int code) override {
    StatusCode = code;
    w_.WriteHeader(code);
  }
  errors::Result<size_t> Write(std::string_view data) override {
    if (StatusCode == 0) StatusCode = 200;
    return w_.Write(data);
  }
  errors::Result<int64_t> SendFile(int fd, int64_t offset, int64_t len) override {
    if (StatusCode == 0) StatusCode = 200;
    return w_.SendFile(fd, offset, len);
  }

 protected:
  http::ResponseWriter& w_;
};

// The same, for a writer that can flush: Flush is passed through.
class StreamingResponseWriter : public ResponseWriter {
 public:
  using ResponseWriter::ResponseWriter;
  bool CanFlush() const override { return true; }
  errors::Error Flush() override { return w_.Flush(); }
};

}  // namespace internal::wrapper
