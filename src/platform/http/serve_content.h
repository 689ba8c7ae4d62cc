// ServeContent answers a request with seekable content and the byte-range rules: the whole
// content (200), one range (206 with Content-Range), several ranges (206 multipart/byteranges)
// or an unsatisfiable range (416). With a modification time it also sends Last-Modified and
// honours the conditional headers (If-Match, If-Unmodified-Since, If-None-Match,
// If-Modified-Since, If-Range) against it and against an "Etag" the caller set.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/errors.h"
#include "platform/http/http.h"
#include "platform/http/http_time.h"

namespace http {

// One byte range of content.
struct HttpRange {
  int64_t start = 0;
  int64_t length = 0;
  // "bytes 0-99/1000".
  std::string ContentRange(int64_t size) const;
  friend bool operator==(const HttpRange&, const HttpRange&) = default;
};

// Returned by ParseRange when every range starts past the end ("invalid range: failed to
// overlap"); other malformed headers are the error "invalid range".
extern const errors::Error ErrNoOverlap;

// ParseRange parses a Range header ("bytes=0-99,-500") against content of size bytes. An empty
// header gives no ranges. Ranges past the end are dropped or clipped.
errors::Result<std::vector<HttpRange>> ParseRange(std::string_view header, int64_t size);

// ServeContent answers r from content, which holds size bytes (size < 0: found by seeking to
// the end). Content-Type is taken from w's header, else from the extension of name, else
// "application/octet-stream". The content is read in pieces of up to 1 MiB, or handed to
// w.SendFile when it has a file descriptor and the transport supports it. HEAD gets the header
// only. modtime is the content's modification time; the zero time point (the Unix epoch) means
// unknown: no Last-Modified and no conditional request (If-Range never holds). REQUIRES: nothing
// has been written to w.
void ServeContent(ResponseWriter& w, Request& r, std::string_view name, int64_t size,
                  ReadSeeker& content, Time modtime = {});

}  // namespace http
