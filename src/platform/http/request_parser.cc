/*
 * Adapts Beast's request parser: it copies the request line and fields out of Beast's buffer, and
 * refuses duplicate Host, out-of-range Content-Length and any transfer coding other than
 * "chunked". It writes body bytes into a buffer the caller sets with SetBodyBuffer. When that
 * buffer is full it returns need_buffer, so the caller drains it, sets a new one and parses again.
 * chunk_left_ tracks whether the next input is chunk data or framing.
 */
#include "platform/http/request_parser.h"

#include <boost/beast/http/error.hpp>
#include <charconv>
#include <cstdint>
#include <cstring>

#include "platform/http/status.h"
#include "platform/http/text.h"

namespace http::detail {

namespace {

namespace bhttp = boost::beast::http;

}  // namespace

RequestParser::RequestParser(uint32_t limit) {
  // No body limit is set here, because the body goes into the caller's buffer. With eager off,
  // Beast returns after each header, chunk header or chunk body, so the caller can inspect the
  // state in between.
  header_limit(limit);
  body_limit(boost::none);
  eager(false);
}

void RequestParser::Refuse(int status, error_code& ec) {
  // bad_field only stops parsing; refusal_ carries the status the caller should answer with.
  refusal_ = status;
  ec = bhttp::error::bad_field;
}

void RequestParser::on_request_impl(bhttp::verb, string_view method, string_view target,
                                    int version, error_code&) {
  // Copied because Beast's views point into its input buffer, which later parsing reuses.
  method_.assign(method.data(), method.size());
  target_.assign(target.data(), target.size());
  version_ = version;
}

void RequestParser::on_response_impl(int, string_view, int, error_code& ec) {
  // A request parser never expects a status line; if one is reported anyway, parsing stops with an
  // error.
  ec = bhttp::error::bad_method;
}

void RequestParser::on_field_impl(bhttp::field name, string_view name_string, string_view value,
                                  error_code& ec) {
  // Fields that arrive after the header are chunked-body trailers; they are dropped and never
  // reach fields_.
  if (is_header_done()) return;  // chunk trailers are read and dropped
  if (name == bhttp::field::host) {
    // Host is kept apart from fields_, and a second Host is refused.
    if (host_) return Refuse(StatusBadRequest, ec);
    host_.emplace(value.data(), value.size());
    return;
  }
  if (name == bhttp::field::content_length) {
    // The parser has checked the digits; the count must also fit the signed length requests
    // carry.
    std::string_view digits = TrimSpace(std::string_view(value.data(), value.size()));
    uint64_t length = 0;
    auto [end, err] = std::from_chars(digits.data(), digits.data() + digits.size(), length);
    // Overflow of uint64 (result_out_of_range) and values above INT64_MAX are both refused. For
    // example, 9223372036854775808 is refused and 9223372036854775807 passes. The field is then
    // stored as received.
    if (err != std::errc() || length > static_cast<uint64_t>(INT64_MAX)) {
      return Refuse(StatusBadRequest, ec);
    }
  }
  if (name == bhttp::field::transfer_encoding) {
    // Only "chunked", alone, is understood; anything else would leave the body's end unknown.
    if (!EqualFold(TrimSpace(std::string_view(value.data(), value.size())), "chunked")) {
      return Refuse(StatusBadRequest, ec);
    }
  }
  fields_.Add(std::string_view(name_string.data(), name_string.size()),
              std::string_view(value.data(), value.size()));
}

void RequestParser::on_header_impl(error_code&) {}

void RequestParser::on_body_init_impl(const boost::optional<uint64_t>&, error_code&) {}

size_t RequestParser::Copy(string_view body, error_code& ec) {
  // need_buffer pauses Beast without consuming input, so the caller can empty the buffer, call
  // SetBodyBuffer again and resume.
  if (body_left_ == 0) {
    ec = bhttp::error::need_buffer;
    return 0;
  }
  // Only what fits is copied, and the returned count tells Beast how much it consumed. For
  // example, 100 bytes with 40 free copy 40; the next call returns need_buffer.
  size_t n = std::min(body.size(), body_left_);
  std::memcpy(body_data_, body.data(), n);
  body_data_ += n;
  body_left_ -= n;
  return n;
}

// Bodies with a Content-Length go into the same caller buffer as chunk data.
size_t RequestParser::on_body_impl(string_view body, error_code& ec) { return Copy(body, ec); }

void RequestParser::on_chunk_header_impl(uint64_t size, string_view, error_code&) {
  // The final chunk reports size 0, which leaves AtChunkFraming true for the trailers.
  chunk_left_ = size;
}

size_t RequestParser::on_chunk_body_impl(uint64_t remain, string_view body, error_code& ec) {
  size_t n = Copy(body, ec);
  // remain counts the chunk's bytes still to come, this piece included. For example, remain 10
  // with 4 copied leaves 6, and reaching 0 means framing is next.
  chunk_left_ = remain - n;
  return n;
}

void RequestParser::on_finish_impl(error_code&) {}

}  // namespace http::detail
