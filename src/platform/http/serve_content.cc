#include "platform/http/serve_content.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <optional>

#include "platform/fmt/fmt.h"
#include "platform/strconv/strconv.h"

namespace http {

const errors::Error ErrNoOverlap = errors::New("invalid range: failed to overlap");

namespace {

// Content without a descriptor for the kernel (and every answer over HTTP/2) passes through a
// buffer of this size per request: large enough for full-speed copies, small enough for many
// downloads at once.
constexpr size_t kCopyBufferSize = 256 * 1024;
// More ranges than this in one request are answered with the whole content.
constexpr size_t kMaxRanges = 100;

const errors::Error& ErrInvalidRange() {
  static const errors::Error err = errors::New("invalid range");
  return err;
}

std::string_view TrimString(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// A base-10 signed 64-bit integer, optionally signed, nothing else.
std::optional<int64_t> ParseInt(std::string_view s) {
  auto [v, err] = strconv::ParseInt(s, 10, 64);
  if (err) return std::nullopt;
  return v;
}

std::string_view ContentTypeByExtension(std::string_view name) {
  static const std::pair<std::string_view, std::string_view> kTypes[] = {
      {".avif", "image/avif"},
      {".css", "text/css; charset=utf-8"},
      {".gif", "image/gif"},
      {".htm", "text/html; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".jpeg", "image/jpeg"},
      {".jpg", "image/jpeg"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".pdf", "application/pdf"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"},
      {".webp", "image/webp"},
      {".xml", "text/xml; charset=utf-8"},
  };
  std::string ext = std::filesystem::path(std::string(name)).extension().string();
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const auto& [e, type] : kTypes) {
    if (e == ext) return type;
  }
  return "application/octet-stream";
}

std::string RandomBoundary() {
  unsigned char bytes[30];
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    for (auto& b : bytes) b = static_cast<unsigned char>(std::rand());
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

// Copies length bytes of content from start to w.
errors::Error CopyRange(ResponseWriter& w, ReadSeeker& content, int64_t start, int64_t length,
                        std::vector<char>& buf) {
  if (int fd = content.FileDescriptor(); fd >= 0) {
    auto sent = w.SendFile(fd, start, length);
    if (sent || sent.error() != ErrNotSupported) return sent ? errors::Error() : sent.error();
  }
  if (auto pos = content.Seek(start, Whence::kStart); !pos) return pos.error();
  size_t wanted = static_cast<size_t>(std::min<int64_t>(length, kCopyBufferSize));
  if (buf.size() < wanted) buf.resize(wanted);
  while (length > 0) {
    size_t want = static_cast<size_t>(std::min<int64_t>(length, static_cast<int64_t>(buf.size())));
    auto n = content.Read(buf.data(), want);
    if (!n) return n.error();
    if (*n == 0) return ErrUnexpectedEOF;
    if (auto written = w.Write(std::string_view(buf.data(), *n)); !written) return written.error();
    length -= static_cast<int64_t>(*n);
  }
  return {};
}

// The outcome of one conditional header.
enum class Cond { kNone, kTrue, kFalse };

bool IsZeroTime(Time t) { return t == Time{}; }

// The first entity tag at the front of s ("\"x\"" or "W/\"x\"") and what follows it; an empty
// tag when s does not start with one.
std::pair<std::string_view, std::string_view> ScanETag(std::string_view s) {
  s = TrimString(s);
  size_t start = s.starts_with("W/") ? 2 : 0;
  if (s.size() - start < 2 || s[start] != '"') return {};
  for (size_t i = start + 1; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c == '"') return {s.substr(0, i + 1), s.substr(i + 1)};
    if (!(c == 0x21 || (c >= 0x23 && c <= 0x7E) || c >= 0x80)) return {};
  }
  return {};
}

bool ETagStrongMatch(std::string_view a, std::string_view b) {
  return a == b && !a.empty() && a.front() == '"';
}

bool ETagWeakMatch(std::string_view a, std::string_view b) {
  if (a.starts_with("W/")) a.remove_prefix(2);
  if (b.starts_with("W/")) b.remove_prefix(2);
  return a == b;
}

// Evaluates a list of entity tags (If-Match, If-None-Match) against the response's "Etag":
// kTrue when "*" or a tag matches, kFalse otherwise, kNone without the header.
Cond MatchETagList(std::string_view list, std::string_view etag, bool weak) {
  if (list.empty()) return Cond::kNone;
  while (true) {
    list = TrimString(list);
    if (list.empty()) break;
    if (list.front() == ',') {
      list.remove_prefix(1);
      continue;
    }
    if (list.front() == '*') return Cond::kTrue;
    auto [tag, rest] = ScanETag(list);
    if (tag.empty()) break;
    if (weak ? ETagWeakMatch(tag, etag) : ETagStrongMatch(tag, etag)) return Cond::kTrue;
    list = rest;
  }
  return Cond::kFalse;
}

// A date condition: kTrue when the content was not modified after the date in the header (to
// the second), kNone without a header, a modification time or a parseable date.
Cond NotModifiedSince(std::string_view header, Time modtime) {
  if (header.empty() || IsZeroTime(modtime)) return Cond::kNone;
  auto t = ParseTime(header);
  if (!t) return Cond::kNone;
  return std::chrono::floor<std::chrono::seconds>(modtime) <= *t ? Cond::kTrue : Cond::kFalse;
}

bool IsGetOrHead(const Request& r) { return r.Method == "GET" || r.Method == "HEAD"; }

// Whether the If-Range validator still describes the content (kNone without the header).
Cond CheckIfRange(ResponseWriter& w, const Request& r, Time modtime) {
  if (!IsGetOrHead(r)) return Cond::kNone;
  std::string ir = r.Header.Get("If-Range");
  if (ir.empty()) return Cond::kNone;
  if (auto [tag, rest] = ScanETag(ir); !tag.empty()) {
    return ETagStrongMatch(tag, w.Header().Get("Etag")) ? Cond::kTrue : Cond::kFalse;
  }
  if (IsZeroTime(modtime)) return Cond::kFalse;
  auto t = ParseTime(ir);
  if (!t) return Cond::kFalse;
  return std::chrono::floor<std::chrono::seconds>(modtime) == *t ? Cond::kTrue : Cond::kFalse;
}

void WriteNotModified(ResponseWriter& w) {
  w.Header().Del("Content-Type");
  w.Header().Del("Content-Length");
  w.Header().Del("Content-Encoding");
  if (!w.Header().Get("Etag").empty()) w.Header().Del("Last-Modified");
  w.WriteHeader(StatusNotModified);
}

// Applies the conditional headers: answers 412 or 304 and returns true when the request ends
// here; otherwise gives the Range header to honour ("" when If-Range no longer holds).
bool CheckPreconditions(ResponseWriter& w, const Request& r, Time modtime,
                        std::string& range_header) {
  std::string etag = w.Header().Get("Etag");
  Cond ch = MatchETagList(r.Header.Get("If-Match"), etag, false);
  if (ch == Cond::kNone) ch = NotModifiedSince(r.Header.Get("If-Unmodified-Since"), modtime);
  if (ch == Cond::kFalse) {
    w.WriteHeader(StatusPreconditionFailed);
    return true;
  }
  Cond none_match = MatchETagList(r.Header.Get("If-None-Match"), etag, true);
  if (none_match == Cond::kTrue) {  // a tag matched: the client's copy is current
    if (IsGetOrHead(r)) {
      WriteNotModified(w);
    } else {
      w.WriteHeader(StatusPreconditionFailed);
    }
    return true;
  }
  if (none_match == Cond::kNone && IsGetOrHead(r) &&
      NotModifiedSince(r.Header.Get("If-Modified-Since"), modtime) == Cond::kTrue) {
    WriteNotModified(w);
    return true;
  }
  range_header = r.Header.Get("Range");
  if (!range_header.empty() && CheckIfRange(w, r, modtime) == Cond::kFalse) range_header.clear();
  return false;
}

}  // namespace

std::string HttpRange::ContentRange(int64_t size) const {
  return fmt::Sprintf("bytes %d-%d/%d", start, start + length - 1, size);
}

errors::Result<std::vector<HttpRange>> ParseRange(std::string_view s, int64_t size) {
  std::vector<HttpRange> ranges;
  if (s.empty()) return ranges;
  static constexpr std::string_view kPrefix = "bytes=";
  if (!s.starts_with(kPrefix)) return std::unexpected(ErrInvalidRange());
  s.remove_prefix(kPrefix.size());
  bool no_overlap = false;
  while (true) {
    size_t comma = s.find(',');
    std::string_view ra = TrimString(s.substr(0, comma));
    if (!ra.empty()) {
      size_t dash = ra.find('-');
      if (dash == std::string_view::npos) return std::unexpected(ErrInvalidRange());
      std::string_view start = TrimString(ra.substr(0, dash));
      std::string_view end = TrimString(ra.substr(dash + 1));
      HttpRange r;
      if (start.empty()) {
        // A suffix: the last `end` bytes.
        if (end.empty() || end.front() == '-') return std::unexpected(ErrInvalidRange());
        auto n = ParseInt(end);
        if (!n || *n < 0) return std::unexpected(ErrInvalidRange());
        if (*n == 0 || size == 0) {
          no_overlap = true;  // an empty suffix, or any suffix of empty content, selects nothing
        } else {
          r.start = size - std::min(*n, size);
          r.length = size - r.start;
          ranges.push_back(r);
        }
      } else {
        auto first = ParseInt(start);
        if (!first || *first < 0) return std::unexpected(ErrInvalidRange());
        if (*first >= size) {
          no_overlap = true;
        } else {
          r.start = *first;
          if (end.empty()) {
            r.length = size - r.start;
          } else {
            auto last = ParseInt(end);
            if (!last || r.start > *last) return std::unexpected(ErrInvalidRange());
            r.length = std::min(*last, size - 1) - r.start + 1;
          }
          ranges.push_back(r);
        }
      }
    }
    if (comma == std::string_view::npos) break;
    s.remove_prefix(comma + 1);
  }
  if (no_overlap && ranges.empty()) return std::unexpected(ErrNoOverlap);
  return ranges;
}

void ServeContent(ResponseWriter& w, Request& r, std::string_view name, int64_t size,
                  ReadSeeker& content, Time modtime) {
  std::string range_header;
  if (IsZeroTime(modtime)) {
    // Without a modification time no condition applies, and an If-Range never holds.
    range_header = r.Header.Has("If-Range") ? "" : r.Header.Get("Range");
  } else {
    w.Header().Set("Last-Modified", FormatTime(modtime));
    if (CheckPreconditions(w, r, modtime, range_header)) return;
  }
  if (size < 0) {
    auto end = content.Seek(0, Whence::kEnd);
    if (!end || !content.Seek(0, Whence::kStart)) {
      return Error(w, "seeker can't seek", StatusInternalServerError);
    }
    size = *end;
  }
  std::string ctype = w.Header().Get("Content-Type");
  if (!w.Header().Has("Content-Type")) {
    ctype = std::string(ContentTypeByExtension(name));
    w.Header().Set("Content-Type", ctype);
  }
  auto ranges = ParseRange(range_header, size);
  if (!ranges) {
    if (ranges.error() == ErrNoOverlap) {
      w.Header().Set("Content-Range", fmt::Sprintf("bytes */%d", size));
    }
    return Error(w, ranges.error().Message(), StatusRequestedRangeNotSatisfiable);
  }
  // Overlapping ranges asking for more than the content, or so many that the part heads would
  // outweigh the bytes: the whole content is cheaper for both sides. (Counted down from size, as
  // the lengths of a huge content could overflow a sum.)
  bool whole = ranges->size() > kMaxRanges;
  int64_t left = size;
  for (size_t i = 0; !whole && i < ranges->size(); ++i) {
    whole = (*ranges)[i].length > left;
    left -= (*ranges)[i].length;
  }
  if (whole) ranges->clear();

  int code = StatusOK;
  int64_t send_size = size;
  std::string boundary;
  std::vector<std::string> part_heads;
  std::string closing;
  if (ranges->size() == 1) {
    code = StatusPartialContent;
    send_size = ranges->front().length;
    w.Header().Set("Content-Range", ranges->front().ContentRange(size));
  } else if (ranges->size() > 1) {
    code = StatusPartialContent;
    boundary = RandomBoundary();
    send_size = 0;
    for (const auto& ra : *ranges) {
      part_heads.push_back((part_heads.empty() ? "--" : "\r\n--") + boundary +
                           "\r\nContent-Range: " + ra.ContentRange(size) +
                           "\r\nContent-Type: " + ctype + "\r\n\r\n");
      send_size += static_cast<int64_t>(part_heads.back().size()) + ra.length;
    }
    closing = "\r\n--" + boundary + "--\r\n";
    send_size += static_cast<int64_t>(closing.size());
    w.Header().Set("Content-Type", "multipart/byteranges; boundary=" + boundary);
  }
  w.Header().Set("Accept-Ranges", "bytes");
  if (!w.Header().Has("Content-Encoding")) {
    w.Header().Set("Content-Length", std::to_string(send_size));
  }
  w.WriteHeader(code);
  if (r.Method == "HEAD") return;

  std::vector<char> buf;
  if (ranges->empty()) {
    (void)CopyRange(w, content, 0, size, buf);
  } else if (ranges->size() == 1) {
    (void)CopyRange(w, content, ranges->front().start, ranges->front().length, buf);
  } else {
    for (size_t i = 0; i < ranges->size(); ++i) {
      if (!w.Write(part_heads[i])) return;
      if (CopyRange(w, content, (*ranges)[i].start, (*ranges)[i].length, buf)) return;
    }
    (void)w.Write(closing);
  }
}

}  // namespace http
