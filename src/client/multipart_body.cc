/*
 * Produces a multipart/form-data body piece by piece. The constructor computes the whole length
 * before anything is read. Read then walks each part through its framing text and its content, and
 * ends with the closing delimiter, keeping its place between calls. A part's digest is awaited
 * only when its header is framed, so a hash computed on another thread may still be running while
 * earlier parts go out. Read returns at most n bytes and never mixes framing and content in one
 * call. It returns 0 once everything is sent.
 */
#include "client/multipart_body.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "client/digest.h"
#include "platform/fmt/fmt.h"
#include "platform/fsutil/fsutil.h"

namespace client {
namespace {

// A quoted-string parameter value, as form encoders write file names.
std::string Quote(std::string_view s) {
  // Puts a backslash before each quote and backslash: a"b becomes a\"b.
  std::string out;
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace

MultipartBody::MultipartBody(std::string boundary, std::vector<BodyPart> parts,
                             std::function<void(size_t, int64_t)> on_read)
    : boundary_(std::move(boundary)), parts_(std::move(parts)), on_read_(std::move(on_read)) {
  // Every digest field has the length of this one.
  const std::string placeholder = DigestField(std::string(64, '0'));
  // The extra pass at i == size counts the closing delimiter.
  for (size_t i = 0; i <= parts_.size(); ++i) {
    bool digest = i < parts_.size() && parts_[i].digest.valid();
    length_ += static_cast<int64_t>(Framing(i, digest ? placeholder : "").size());
    if (i < parts_.size()) {
      length_ +=
          parts_[i].path.empty() ? static_cast<int64_t>(parts_[i].text.size()) : parts_[i].size;
    }
  }
}

MultipartBody::~MultipartBody() {
  if (fd_ >= 0) ::close(fd_);
}

// The text before part's content (with the line end that closes the previous part), or after
// the last part the closing delimiter.
std::string MultipartBody::Framing(size_t part, std::string_view digest) const {
  // The CRLF ends the previous part's content before the next delimiter.
  std::string text = part == 0 ? "" : "\r\n";
  if (part == parts_.size()) return text + "--" + boundary_ + "--\r\n";
  const BodyPart& p = parts_[part];
  text += "--" + boundary_ + "\r\n";
  text += "Content-Disposition: form-data; name=\"" + Quote(p.field) + "\"; filename=\"" +
          Quote(p.filename) + "\"\r\n";
  text += "Content-Type: application/octet-stream\r\n";
  if (!digest.empty()) text += "Content-Digest: " + std::string(digest) + "\r\n";
  return text + "\r\n";
}

errors::Error MultipartBody::Frame(size_t part) {
  std::string digest;
  if (part < parts_.size() && parts_[part].digest.valid()) {
    // get() blocks until the digest's computation has finished.
    const auto& value = parts_[part].digest.get();
    if (!value) return value.error();
    if (value->size() != DigestField(std::string(64, '0')).size()) {
      return fmt::Errorf("%s: malformed digest %q", parts_[part].filename, *value);
    }
    digest = *value;
  }
  framing_ = Framing(part, digest);
  framing_at_ = 0;
  framed_ = true;
  return {};
}

errors::Result<size_t> MultipartBody::Read(char* buf, size_t n) {
  while (!done_) {
    if (!framed_) {
      if (auto err = Frame(part_)) return std::unexpected(err);
    }
    if (framing_at_ < framing_.size()) {
      // Framing longer than n is handed out over several calls.
      size_t k = std::min(n, framing_.size() - framing_at_);
      std::memcpy(buf, framing_.data() + framing_at_, k);
      framing_at_ += k;
      return k;
    }
    if (!in_content_) {
      // Reached after the closing delimiter has gone out.
      if (part_ == parts_.size()) {
        done_ = true;
        break;
      }
      const BodyPart& p = parts_[part_];
      in_content_ = true;
      if (p.path.empty()) {
        // A short text goes out like framing.
        framing_ = p.text;
        framing_at_ = 0;
        continue;
      }
      content_left_ = p.size;
      fd_ = ::open(p.path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd_ < 0) return std::unexpected(fsutil::SysError("open", p.path, errno));
    }
    if (content_left_ > 0) {
      // Reading at most content_left_ means bytes beyond the stated size are never sent.
      size_t want = static_cast<size_t>(std::min<int64_t>(content_left_, static_cast<int64_t>(n)));
      ssize_t got = ::read(fd_, buf, want);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return std::unexpected(fsutil::SysError("read", parts_[part_].path, errno));
      // A read of 0 before size bytes means the file shrank after its size was taken.
      if (got == 0) {
        return std::unexpected(
            fmt::Errorf("%s: the file became shorter while it was sent", parts_[part_].path));
      }
      content_left_ -= got;
      // Tells the caller about content bytes only; framing is never reported.
      if (on_read_) on_read_(part_, got);
      return static_cast<size_t>(got);
    }
    // The content is finished, so the next pass frames the following part.
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    in_content_ = false;
    ++part_;
    framed_ = false;
  }
  // Every call after the end also returns 0.
  return size_t{0};
}

}  // namespace client
