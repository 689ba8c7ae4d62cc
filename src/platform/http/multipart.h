// MultipartReader reads a multipart body (multipart/form-data) part by part as a stream: each
// part's content is read in large pieces straight from the body, never held whole. Malformed
// framing, a missing closing boundary or a truncated body are errors. Not thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/errors.h"
#include "platform/http/http.h"

namespace http {

// "request Content-Type isn't multipart/form-data"
extern const errors::Error ErrNotMultipart;
// "no multipart boundary param in Content-Type"
extern const errors::Error ErrMissingBoundary;
// "multipart: message too large": a part header or the in-memory values of a form exceed
// their limit.
extern const errors::Error ErrMessageTooLarge;

class MultipartReader;

// One part of a multipart body; its content is read with Read until it answers 0.
class Part : public Reader {
 public:
  const http::Header& Header() const { return header_; }
  // The "name" parameter of a "form-data" Content-Disposition, else "".
  std::string FormName() const;
  // The last path element of the "filename" parameter; "" when there is none or when it names
  // no file (".", "..", "/").
  std::string FileName() const;
  errors::Result<size_t> Read(char* buf, size_t n) override;

 private:
  friend class MultipartReader;
  explicit Part(MultipartReader& reader) : reader_(reader) {}

  MultipartReader& reader_;
  http::Header header_;
  std::string disposition_;
  std::map<std::string, std::string, std::less<>> disposition_params_;
  bool done_ = false;
};

struct FileHeader;
class Form;

class MultipartReader {
 public:
  // Reads body, whose parts are separated by boundary (without the leading "--"). body must
  // outlive the reader.
  MultipartReader(Reader& body, std::string_view boundary);
  ~MultipartReader();
  MultipartReader(const MultipartReader&) = delete;
  MultipartReader& operator=(const MultipartReader&) = delete;

  // The next part, skipping what is left of the current one; null after the closing boundary.
  // The part stays valid until the next call. Errors are final: later calls repeat them.
  errors::Result<Part*> NextPart();

  // Reads every remaining part into a form: values and small files in memory, within maxMemory
  // bytes for files (and maxMemory plus 10 MiB for values, part headers and a small cost per
  // part); larger files go to temporary files that the form removes when it is destroyed.
  // More than kMaxFormParts parts is ErrMessageTooLarge.
  errors::Result<std::unique_ptr<Form>> ReadForm(int64_t maxMemory);
  // The same with every file part kept in memory, cut to at most keep_file_bytes (its Size
  // still counts every byte): for forms where file contents hardly matter.
  errors::Result<std::unique_ptr<Form>> ReadFormInMemory(int64_t maxMemory,
                                                         int64_t keep_file_bytes);

 private:
  friend class Part;
  // keep_file_bytes < 0 spills large files to disk.
  errors::Result<std::unique_ptr<Form>> ReadFormWith(int64_t maxMemory, int64_t keep_file_bytes);
  struct Scan {
    size_t data;    // bytes at the front of the buffer that belong to the part
    bool at_delim;  // whether a delimiter follows them
  };

  std::string_view Buffered() const { return {buf_.data() + start_, end_ - start_}; }
  // Reads more of the body into the buffer; false at its end.
  errors::Result<bool> Fill();
  // Buffers at least n bytes unless the body ends first.
  errors::Error Ensure(size_t n);
  // Where the part ends in v, the next bytes of the body.
  Scan ScanPart(std::string_view v) const;
  errors::Result<size_t> ReadPart(char* buf, size_t n);
  // ReadPart for a large buf with nothing of the part buffered: the body is read into buf.
  errors::Result<size_t> ReadPartDirect(char* buf, size_t n);
  // Skips the rest of the current part or of the preamble.
  errors::Error SkipPart();
  errors::Result<Part*> NextPartImpl();
  errors::Error ReadHeader(http::Header& header);

  Reader& body_;
  std::string dash_boundary_;  // "--boundary"
  std::string delim_;          // "\r\n--boundary"
  std::vector<char> buf_;
  size_t start_ = 0;
  size_t end_ = 0;
  bool eof_ = false;
  bool started_ = false;
  bool finished_ = false;
  errors::Error err_;
  std::unique_ptr<Part> part_;
};

// A multipart reader over r's body, with the boundary from its Content-Type; multipart/form-data
// and multipart/mixed are accepted.
errors::Result<std::unique_ptr<MultipartReader>> NewMultipartReader(Request& r);

}  // namespace http
