// Http1Conn is the HTTP/1.1 side of one server connection: it parses request headers from the
// bytes the I/O side reads, and runs one exchange at a time on a fiber (the handler, its body
// reads and its answer). Between exchanges the connection belongs to the I/O side again.
// Internal to the server; one thread at a time.
#pragma once

#include <boost/beast/core/flat_buffer.hpp>
#include <functional>
#include <optional>
#include <string>

#include "platform/http/conn.h"
#include "platform/http/conn_tracker.h"
#include "platform/http/header.h"
#include "platform/http/request_parser.h"
#include "platform/http/response_writer.h"

namespace http::detail {

// The server's side of a connection's life.
class ConnOwner {
 public:
  virtual ~ConnOwner() = default;
  // Whether the server is shutting down (answers then close their connection).
  virtual bool ShuttingDown() = 0;
  // Writes one line to the server's error log.
  virtual void LogError(const std::string& line) = 0;
  // Runs fn (an exchange, which must not throw) on a fiber of its own; false when there is no
  // memory for one (the caller answers 503).
  virtual bool StartExchange(std::function<void()> fn) = 0;
  // An exchange ended (its memory may be given back).
  virtual void ExchangeEnded() = 0;
  // How long a body or an answer may go without moving a byte.
  virtual std::chrono::milliseconds ProgressTimeout() = 0;
};

// The most a request header may take, request line included.
inline constexpr size_t kMaxHeaderBytes = 1 << 20;

// A complete short answer with code's text that closes the connection.
std::string PlainAnswer(int code);

class Http1Conn {
 public:
  enum class HeaderState { kNeedMore, kComplete, kRefused };
  // What the connection does once an exchange is over.
  enum class After { kKeepAlive, kClose, kLingerClose };

  Http1Conn(Conn& conn, ConnTracker& tracker, ConnOwner& owner, const Handler& handler);
  ~Http1Conn();

  // Adds bytes the I/O side read to those waiting to be parsed.
  void Feed(std::string_view bytes);
  // Room for the I/O side to read at least n bytes into, and the count it read there.
  boost::asio::mutable_buffer ReadSpace(size_t n);
  void CommitRead(size_t n);
  bool HasBuffered() const { return buf_.size() > 0; }
  // Parses what has been read; kRefused leaves the answer in RefusalAnswer.
  HeaderState ParseHeader();
  // The bytes of the answer to a refused header (it closes the connection).
  std::string RefusalAnswer() const { return PlainAnswer(refusal_); }
  // Runs the handler for the parsed header and writes its answer. REQUIRES: kComplete.
  After ServeOne();
  // Frees the large buffers of an idle connection.
  void ReleaseMemory();

 private:
  friend class BodyReader;
  friend class Writer;
  enum class BodyMode { kNone, kSized, kChunked };

  // The state of one request and its answer; a new exchange starts from a fresh one.
  struct Exchange {
    bool http11 = true;
    bool keep_alive = true;
    bool head_request = false;
    BodyMode body_mode = BodyMode::kNone;
    uint64_t body_remaining = 0;
    bool body_done = true;
    errors::Error body_err;
    bool expect_continue = false;
    bool sent_continue = false;

    http::Header header;
    bool wrote_header = false;
    bool emitted = false;
    bool chunked = false;
    bool body_allowed = true;
    bool has_content_length = false;
    bool date_set = false;
    bool connection_close_set = false;
    uint64_t declared_length = 0;
    uint64_t written = 0;
    std::string buffered;  // body bytes written before the header went out
    std::string out;       // bytes ready for the wire
    bool close_after = false;
    bool broken = false;
    bool stalled = false;  // broken by the progress limit
  };

  // Body side.
  errors::Result<size_t> ReadBody(char* buf, size_t n);
  errors::Result<size_t> FailBody(errors::Error err);
  errors::Result<size_t> FailBody(const boost::system::error_code& ec);
  void FinishBody();
  // Reads the rest of the body as far as it has already arrived; whether it ended.
  bool DrainArrivedBody();
  // Feeds buffered bytes of a chunked body to the parser, into buf; the count decoded.
  size_t DecodeChunked(char* buf, size_t n, boost::system::error_code& ec);

  // Response side.
  void WriteHeader(int code);
  errors::Result<size_t> Write(std::string_view data);
  errors::Error Flush();
  errors::Result<int64_t> SendFile(int fd, int64_t offset, int64_t len);
  errors::Error CheckWrite(uint64_t n);
  void Emit(bool final);
  void FinishResponse();
  void Send(std::string_view a, std::string_view b = {}, std::string_view c = {});
  // The error of writes once the answer broke.
  errors::Error BrokenError() const;

  Conn& conn_;
  ConnTracker& tracker_;
  ConnOwner& owner_;
  const Handler& handler_;
  boost::beast::flat_buffer buf_;
  std::optional<RequestParser> parser_;
  std::unique_ptr<Reader> body_reader_;
  std::unique_ptr<ResponseWriter> writer_;
  int refusal_ = 0;
  Exchange x_;
};

}  // namespace http::detail
