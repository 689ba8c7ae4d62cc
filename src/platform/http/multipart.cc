/*
 * Streams a multipart body through one buffer of kBufferSize plus the delimiter length, where
 * start_ and end_ mark the unread bytes. NextPart skips whatever is left of the current part,
 * consumes the boundary line and the part's header lines, and hands out a Part whose Read goes
 * through ReadPart. ReadPart and SkipPart rely on ScanPart to tell how many buffered bytes belong
 * to the part and whether a delimiter follows them. The first error is kept in err_ and repeated
 * by every later NextPart or Part::Read.
 */
#include "platform/http/multipart.h"

#include <algorithm>
#include <cstring>
#include <filesystem>

#include "platform/fmt/fmt.h"
#include "platform/http/media_type.h"
#include "platform/http/text.h"

namespace http {

const errors::Error ErrNotMultipart = errors::New("request Content-Type isn't multipart/form-data");
const errors::Error ErrMissingBoundary = errors::New("no multipart boundary param in Content-Type");
const errors::Error ErrMessageTooLarge = errors::New("multipart: message too large");

namespace {

// Part contents move through a buffer of this size.
constexpr size_t kBufferSize = 1 << 20;
// A part read asking for at least this much goes straight from the body into the caller's
// buffer instead of through ours.
constexpr size_t kDirectReadSize = 64 * 1024;
// Limit of one part's header section.
constexpr size_t kMaxPartHeaderBytes = 256 * 1024;

errors::Error Truncated() { return fmt::Errorf("multipart: NextPart: %w", ErrUnexpectedEOF); }

}  // namespace

std::string Part::FormName() const {
  if (disposition_ != "form-data") return "";
  auto it = disposition_params_.find("name");
  return it == disposition_params_.end() ? "" : it->second;
}

// Example: "dir/sub/a.img" gives "a.img", "dir/" gives "dir", and "/" gives "".
std::string Part::FileName() const {
  auto it = disposition_params_.find("filename");
  if (it == disposition_params_.end() || it->second.empty()) return "";
  std::string_view name = it->second;
  while (!name.empty() && name.back() == '/') name.remove_suffix(1);
  if (size_t slash = name.rfind('/'); slash != std::string_view::npos)
    name.remove_prefix(slash + 1);
  if (name.empty() || name == "." || name == "..") return "";
  return std::string(name);
}

errors::Result<size_t> Part::Read(char* buf, size_t n) {
  // A zero-byte answer marks the part done, so NextPart need not skip it; an error the reader
  // already stored is returned before any read.
  if (done_ || n == 0) return 0;
  if (reader_.err_) return std::unexpected(reader_.err_);
  auto got = reader_.ReadPart(buf, n);
  if (!got) {
    reader_.err_ = got.error();
    return got;
  }
  if (*got == 0) done_ = true;
  return got;
}

MultipartReader::MultipartReader(Reader& body, std::string_view boundary)
    : body_(body),
      dash_boundary_("--" + std::string(boundary)),
      delim_("\r\n--" + std::string(boundary)),
      buf_(kBufferSize + delim_.size()) {}

MultipartReader::~MultipartReader() = default;

// The unread bytes are moved to the front before reading, so the free room is always at the end; a
// buffer still full of unread bytes is ErrMessageTooLarge, because nothing more fits.
errors::Result<bool> MultipartReader::Fill() {
  if (eof_) return false;
  if (start_ > 0) {
    std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  if (end_ == buf_.size()) return std::unexpected(ErrMessageTooLarge);
  auto n = body_.Read(buf_.data() + end_, buf_.size() - end_);
  if (!n) return std::unexpected(n.error());
  if (*n == 0) {
    eof_ = true;
    return false;
  }
  end_ += *n;
  return true;
}

errors::Error MultipartReader::Ensure(size_t n) {
  while (end_ - start_ < n) {
    auto more = Fill();
    if (!more) return more.error();
    if (!*more) return {};
  }
  return {};
}

// Accepts a delimiter only when white space, a line break or "--" follows it; any other following
// byte means the boundary text is content, and the search resumes one byte later.
MultipartReader::Scan MultipartReader::ScanPart(std::string_view v) const {
  size_t from = 0;
  for (;;) {
    const void* found = memmem(v.data() + from, v.size() - from, delim_.data(), delim_.size());
    if (!found) {
      // The tail may be the start of a delimiter that has not fully arrived.
      size_t keep = eof_ ? 0 : std::min(v.size(), delim_.size() - 1);
      // Example: boundary "xyz" makes delim_ 7 bytes, so up to 6 tail bytes stay buffered until
      // more of the body shows whether they start a delimiter.
      return {v.size() - keep, false};
    }
    size_t pos = static_cast<size_t>(static_cast<const char*>(found) - v.data());
    size_t after = pos + delim_.size();
    if (after == v.size()) return {pos, eof_};  // undecided until more arrives
    char c = v[after];
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') return {pos, true};
    if (c == '-') {
      // A single '-' at the end of what has arrived may still become "--", so only the bytes
      // before the delimiter are given out for now.
      if (after + 1 == v.size() && !eof_) return {pos, false};
      if (after + 1 < v.size() && v[after + 1] == '-') return {pos, true};
    }
    from = pos + 1;  // the boundary text inside the content
  }
}

errors::Result<size_t> MultipartReader::ReadPart(char* buf, size_t n) {
  for (;;) {
    Scan s = ScanPart(Buffered());
    if (s.data > 0) {
      size_t count = std::min(n, s.data);
      std::memcpy(buf, buf_.data() + start_, count);
      start_ += count;
      return count;
    }
    if (s.at_delim) return 0;
    if (eof_) return std::unexpected(ErrUnexpectedEOF);
    // This path is taken only when nothing of the part is buffered and buf is large; the body is
    // then read straight into buf, with no copy through buf_.
    if (n >= kDirectReadSize && n > 2 * delim_.size()) return ReadPartDirect(buf, n);
    auto more = Fill();
    if (!more) return std::unexpected(more.error());
  }
}

errors::Result<size_t> MultipartReader::ReadPartDirect(char* buf, size_t n) {
  // What follows the part's end in buf goes back into the buffer, so it must fit there.
  n = std::min(n, buf_.size());
  for (;;) {
    // The buffer holds no part bytes yet: at most the start of a delimiter, which leads buf.
    size_t held = end_ - start_;
    // The held bytes go first, so a delimiter split across two reads is still found in buf.
    std::memcpy(buf, buf_.data() + start_, held);
    start_ = end_ = 0;
    auto got = body_.Read(buf + held, n - held);
    if (!got) return std::unexpected(got.error());
    if (*got == 0) eof_ = true;
    std::string_view v(buf, held + *got);
    Scan s = ScanPart(v);
    // Whatever follows the part's bytes, whether a delimiter or the possible start of one, is
    // copied back into buf_; capping n to buf_.size() guarantees it fits.
    std::memcpy(buf_.data(), v.data() + s.data, v.size() - s.data);
    end_ = v.size() - s.data;
    if (s.data > 0) return s.data;
    if (s.at_delim) return 0;
    if (eof_) return std::unexpected(ErrUnexpectedEOF);
  }
}

// Advances start_ past the part's bytes without copying them and reads more only when no byte is
// decided; it stops with the delimiter still buffered.
errors::Error MultipartReader::SkipPart() {
  for (;;) {
    Scan s = ScanPart(Buffered());
    start_ += s.data;
    if (s.at_delim) return {};
    if (s.data == 0) {
      if (eof_) return Truncated();
      auto more = Fill();
      if (!more) return more.error();
    }
  }
}

errors::Result<Part*> MultipartReader::NextPart() {
  if (err_) return std::unexpected(err_);
  auto part = NextPartImpl();
  if (!part) err_ = part.error();
  return part;
}

errors::Result<Part*> MultipartReader::NextPartImpl() {
  if (finished_) return nullptr;
  // A part not read to its end is skipped, so the next boundary comes to the front of the buffer.
  if (part_ && !part_->done_) {
    if (auto err = SkipPart()) return std::unexpected(err);
  }
  part_.reset();
  if (!started_) {
    started_ = true;
    if (auto err = Ensure(dash_boundary_.size())) return std::unexpected(err);
    if (!Buffered().starts_with(dash_boundary_)) {
      // A preamble, ended by the first delimiter.
      if (auto err = SkipPart()) return std::unexpected(err);
      // SkipPart stops at the delimiter's leading CRLF; skipping those two bytes leaves
      // "--boundary" at the front, as in the else branch.
      start_ += 2;
    }
  } else {
    start_ += 2;  // the line break ahead of the boundary
  }
  if (auto err = Ensure(dash_boundary_.size() + 2)) return std::unexpected(err);
  if (!Buffered().starts_with(dash_boundary_)) return std::unexpected(Truncated());
  start_ += dash_boundary_.size();
  if (Buffered().starts_with("--")) {
    finished_ = true;  // what follows the closing boundary is ignored
    return nullptr;
  }
  // The rest of the boundary line: optional white space, then a line break.
  size_t crlf;
  // The boundary line is read whole; a line with no CRLF ends in ErrMessageTooLarge once more than
  // kMaxPartHeaderBytes are buffered.
  while ((crlf = Buffered().find("\r\n")) == std::string_view::npos) {
    if (end_ - start_ > kMaxPartHeaderBytes) return std::unexpected(ErrMessageTooLarge);
    auto more = Fill();
    if (!more) return std::unexpected(more.error());
    if (!*more) return std::unexpected(Truncated());
  }
  std::string_view rest = Buffered().substr(0, crlf);
  if (!detail::TrimSpace(rest).empty()) {
    return std::unexpected(fmt::Errorf("multipart: expecting a new Part; got line %q",
                                       dash_boundary_ + std::string(rest) + "\r\n"));
  }
  start_ += crlf + 2;
  part_.reset(new Part(*this));
  // A Content-Disposition that fails to parse leaves disposition_ empty, so FormName and FileName
  // answer "" and the part does not fail.
  if (auto err = ReadHeader(part_->header_)) return std::unexpected(err);
  if (std::string cd = part_->header_.Get("Content-Disposition"); !cd.empty()) {
    if (auto mt = ParseMediaType(cd)) {
      part_->disposition_ = std::move(mt->Type);
      part_->disposition_params_ = std::move(mt->Params);
    }
  }
  return part_.get();
}

// Reads "Key: value" lines up to an empty line; total counts each line with its CRLF, so the whole
// section is held to kMaxPartHeaderBytes.
errors::Error MultipartReader::ReadHeader(http::Header& header) {
  size_t total = 0;
  for (;;) {
    size_t crlf;
    while ((crlf = Buffered().find("\r\n")) == std::string_view::npos) {
      if (end_ - start_ > kMaxPartHeaderBytes) return ErrMessageTooLarge;
      auto more = Fill();
      if (!more) return more.error();
      if (!*more) return Truncated();
    }
    std::string_view line = Buffered().substr(0, crlf);
    total += crlf + 2;
    if (total > kMaxPartHeaderBytes) return ErrMessageTooLarge;
    if (line.empty()) {
      start_ += 2;
      return {};
    }
    size_t colon = line.find(':');
    std::string_view key = colon == std::string_view::npos ? "" : line.substr(0, colon);
    // The key must be non-empty and made only of token bytes, so a line with no colon or with a
    // space in the name fails.
    if (key.empty() || !std::all_of(key.begin(), key.end(), detail::IsTokenChar)) {
      return fmt::Errorf("malformed MIME header line: %s", std::string(line));
    }
    header.Add(key, detail::TrimSpace(line.substr(colon + 1)));
    start_ += crlf + 2;
  }
}

errors::Result<std::unique_ptr<MultipartReader>> NewMultipartReader(Request& r) {
  std::string v = r.Header.Get("Content-Type");
  if (v.empty()) return std::unexpected(ErrNotMultipart);
  auto mt = ParseMediaType(v);
  // A Content-Type that fails to parse counts as not multipart, the same as any other type.
  if (!mt || (mt->Type != "multipart/form-data" && mt->Type != "multipart/mixed")) {
    return std::unexpected(ErrNotMultipart);
  }
  auto boundary = mt->Params.find("boundary");
  if (boundary == mt->Params.end()) return std::unexpected(ErrMissingBoundary);
  return std::make_unique<MultipartReader>(*r.Body, boundary->second);
}

}  // namespace http
