// RequestParser reads an HTTP/1.x request header into plain strings and decodes a chunked body
// into the caller's buffer. It keeps its own fields (no per-field size limit beyond the header
// limit) and refuses framing that HTTP/1.1 forbids: a transfer coding other than a final
// "chunked", a second Host, both Content-Length and Transfer-Encoding, a Content-Length past
// what a signed 64-bit count holds. Internal to the server.
#pragma once

#include <boost/beast/http/basic_parser.hpp>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/http/header.h"

namespace http::detail {

class RequestParser : public boost::beast::http::basic_parser<true> {
 public:
  using error_code = boost::system::error_code;
  using string_view = boost::beast::string_view;

  // The whole request header, request line included, may take at most header_limit bytes.
  explicit RequestParser(uint32_t limit);

  // After the header: the request line, the Host field and the other fields, in order. The
  // request takes the fields over.
  const std::string& method() const { return method_; }
  const std::string& target() const { return target_; }
  int version() const { return version_; }
  const std::optional<std::string>& host() const { return host_; }
  Header& fields() { return fields_; }
  // The status that answers a refused header (400 or 431), 0 while nothing was refused.
  int refusal() const { return refusal_; }

  // Where the next chunked body bytes go; body_left() says how much room is still free.
  void SetBodyBuffer(char* data, size_t size) {
    body_data_ = data;
    body_left_ = size;
  }
  size_t body_left() const { return body_left_; }
  // Whether the next unparsed bytes of a chunked body are framing (a chunk-size line, the line
  // end after a chunk's data, trailers) rather than chunk data.
  bool AtChunkFraming() const { return chunk_left_ == 0; }

 private:
  void on_request_impl(boost::beast::http::verb, string_view method, string_view target,
                       int version, error_code& ec) override;
  void on_response_impl(int, string_view, int, error_code& ec) override;
  void on_field_impl(boost::beast::http::field name, string_view name_string, string_view value,
                     error_code& ec) override;
  void on_header_impl(error_code& ec) override;
  void on_body_init_impl(const boost::optional<uint64_t>&, error_code& ec) override;
  size_t on_body_impl(string_view body, error_code& ec) override;
  void on_chunk_header_impl(uint64_t, string_view, error_code& ec) override;
  size_t on_chunk_body_impl(uint64_t, string_view body, error_code& ec) override;
  void on_finish_impl(error_code& ec) override;

  void Refuse(int status, error_code& ec);
  size_t Copy(string_view body, error_code& ec);

  std::string method_;
  std::string target_;
  int version_ = 11;
  std::optional<std::string> host_;
  Header fields_;
  int refusal_ = 0;
  char* body_data_ = nullptr;
  size_t body_left_ = 0;
  uint64_t chunk_left_ = 0;  // data bytes of the current chunk not yet decoded
};

}  // namespace http::detail
