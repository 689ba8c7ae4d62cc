// MultipartBody streams a multipart/form-data body whose parts are local files (or short texts),
// reading each file in pieces as the connection takes them; its length is known up front.
#pragma once

#include <cstdint>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "platform/http/reader.h"

namespace client {

struct BodyPart {
  std::string field{};  // "vm_files", "image_files", ...
  std::string filename{};
  std::string path{};  // the content's file; "" for the text below
  int64_t size = 0;    // bytes of path
  // The part's Content-Digest value (a DigestField), awaited only when the part's header goes
  // out, so that digests may be computed while earlier parts are sent; not valid() for none.
  std::shared_future<errors::Result<std::string>> digest{};
  std::string text{};  // the content when there is no path ("" for an empty part)
};

class MultipartBody : public http::Reader {
 public:
  // on_read(part index, bytes) is told of every piece of content read.
  MultipartBody(std::string boundary, std::vector<BodyPart> parts,
                std::function<void(size_t, int64_t)> on_read = {});
  ~MultipartBody() override;

  errors::Result<size_t> Read(char* buf, size_t n) override;
  int64_t Length() const { return length_; }
  std::string ContentType() const { return "multipart/form-data; boundary=" + boundary_; }

 private:
  std::string boundary_;
  std::vector<BodyPart> parts_;
  std::function<void(size_t, int64_t)> on_read_;
  int64_t length_ = 0;
  // Where the reading is: the framing text of part_ (its header, or the closing text after
  // the last part), then its content.
  size_t part_ = 0;
  std::string framing_;
  size_t framing_at_ = 0;
  bool in_content_ = false;
  int64_t content_left_ = 0;
  int fd_ = -1;
  bool framed_ = false;  // framing_ holds the framing of part_
  bool done_ = false;

  std::string Framing(size_t part, std::string_view digest) const;
  errors::Error Frame(size_t part);
};

}  // namespace client
