// ResponseWriter is how a handler answers a request, and Handler the function that does it.
// Semantics follow the usual Go server: the header may be changed until WriteHeader (or the
// first Write, which implies 200); later changes are ignored.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "platform/errors/errors.h"
#include "platform/http/header.h"

namespace http {

class Request;

// Returned by the optional operations of a writer whose transport cannot do them.
extern const errors::Error ErrNotSupported;  // "feature not supported"
// Returned by Write after the connection failed or the client went away.
extern const errors::Error ErrConnectionClosed;  // "http: connection closed"
// Returned by Write on a response that may not carry a body (HEAD, 204, 304).
extern const errors::Error
    ErrBodyNotAllowed;  // "http: request method or response status code does not allow body"

// Returned by Write when the body would exceed the Content-Length the handler set.
extern const errors::Error ErrContentLength;  // "http: wrote more than the declared Content-Length"

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;

  // The response header; changes after WriteHeader have no effect.
  virtual http::Header& Header() = 0;
  // Sends the status line and the header. Only the first call counts. Without
  // "Content-Length" the body is sent chunked (HTTP/1.1).
  virtual void WriteHeader(int code) = 0;
  // Writes body bytes, sending the header with 200 first if that has not happened.
  virtual errors::Result<size_t> Write(std::string_view data) = 0;

  // Whether Flush sends buffered data to the client.
  virtual bool CanFlush() const { return false; }
  // Sends what has been written so far to the client.
  virtual errors::Error Flush() { return ErrNotSupported; }
  // Writes len bytes of the open file fd starting at offset as body bytes, by the kernel when
  // the transport allows it; ErrNotSupported (before anything was written) when it does not.
  // Writers that wrap another writer forward this call.
  virtual errors::Result<int64_t> SendFile(int fd, int64_t offset, int64_t len) {
    (void)fd, (void)offset, (void)len;
    return std::unexpected(ErrNotSupported);
  }
};

using Handler = std::function<void(ResponseWriter&, Request&)>;

}  // namespace http
