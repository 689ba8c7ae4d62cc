// Feeds Range header values to ParseRange against content of several sizes, checking that every
// range it gives is a non-empty piece of the content, and to ServeContent as GET requests for a
// small content and HEAD requests for a small and a huge one: one range (206), several
// (multipart/byteranges), none that fits (416).
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/http/recorder.h"
#include "platform/http/request.h"
#include "platform/http/serve_content.h"
#include "platform/http/status.h"

namespace {

void CheckRanges(std::string_view header, int64_t size) {
  auto ranges = http::ParseRange(header, size);
  if (!ranges) return;
  for (const http::HttpRange& r : *ranges) {
    if (r.start < 0 || r.length < 1 || r.start >= size || r.length > size - r.start) std::abort();
  }
}

void Serve(std::string_view method, std::string_view header, int64_t size) {
  std::string content(method == "HEAD" ? 0 : static_cast<size_t>(size), 'x');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + i % 26);
  http::StringReader reader(content);
  http::Request r = http::NewRequest(method, "/download/a.img");
  r.Header.Set("Range", header);
  http::ResponseRecorder w;
  http::ServeContent(w, r, "a.img", size, reader);
  // A single range is sent as it is, with its length declared.
  if (w.Code == http::StatusPartialContent && method == "GET" &&
      !w.ResultHeader().Get("Content-Type").starts_with("multipart/") &&
      w.ResultHeader().Get("Content-Length") != std::to_string(w.Body.size())) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view header(reinterpret_cast<const char*>(data), size);
  for (int64_t content_size : {int64_t{0}, int64_t{1}, int64_t{100}, int64_t{1} << 40, INT64_MAX}) {
    CheckRanges(header, content_size);
  }
  Serve("GET", header, 100);
  Serve("GET", header, 0);
  // HEAD reads no content, so the declared size can be any file's.
  for (int64_t content_size : {int64_t{100}, int64_t{1} << 62}) Serve("HEAD", header, content_size);
  return 0;
}
