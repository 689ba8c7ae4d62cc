#include "platform/http/server_conn.h"

#include <pthread.h>

#include <array>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <charconv>
#include <csignal>
#include <cstring>
#include <ctime>
#include <optional>

#include "klog/klog.h"
#include "platform/fmt/fmt.h"
#include "platform/http/request.h"
#include "platform/http/status.h"
#include "platform/http/text.h"

namespace http::detail {

namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;

// Request bodies are read in large pieces: Beast sizes its reads by the free capacity.
constexpr size_t kReadBufferSize = 256 * 1024;
constexpr size_t kMaxHeaderBytes = 1 << 20;
// A body written up to this size is sent with a Content-Length when the handler returns.
constexpr size_t kBufferBeforeChunking = 32 * 1024;
// Writes at least this large go straight to the socket; smaller ones are gathered.
constexpr size_t kDirectWriteSize = 32 * 1024;
// An unread body up to this size is discarded to keep the connection; a larger one closes it.
constexpr size_t kMaxPostHandlerDrain = 256 * 1024;

void AppendNumber(std::string& out, uint64_t n) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, res.ptr);
}

void AppendChunkHeader(std::string& out, size_t n) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, n, 16);
  out.append(buf, res.ptr);
  out += "\r\n";
}

// "Date: Mon, 02 Jan 2006 15:04:05 GMT\r\n", formatted once per second per thread.
const std::string& DateLine() {
  thread_local time_t cached_second = 0;
  thread_local std::string line;
  time_t now = time(nullptr);
  if (now != cached_second) {
    cached_second = now;
    tm t;
    gmtime_r(&now, &t);
    char buf[64];
    size_t n = strftime(buf, sizeof buf, "Date: %a, %d %b %Y %H:%M:%S GMT\r\n", &t);
    line.assign(buf, n);
  }
  return line;
}

void AppendHeaderValue(std::string& out, std::string_view value) {
  for (char c : value) out.push_back(c == '\r' || c == '\n' ? ' ' : c);
}

class Http1Conn;

class BodyReader : public Reader {
 public:
  explicit BodyReader(Http1Conn& c) : c_(c) {}
  errors::Result<size_t> Read(char* buf, size_t n) override;

 private:
  Http1Conn& c_;
};

class Writer : public ResponseWriter {
 public:
  explicit Writer(Http1Conn& c) : c_(c) {}
  http::Header& Header() override;
  void WriteHeader(int code) override;
  errors::Result<size_t> Write(std::string_view data) override;
  bool CanFlush() const override { return true; }
  errors::Error Flush() override;
  errors::Result<int64_t> SendFile(int fd, int64_t offset, int64_t len) override;

 private:
  Http1Conn& c_;
};

class Http1Conn {
 public:
  Http1Conn(Conn& conn, ConnTracker& tracker, ConnOwner& owner, const Handler& handler)
      : conn_(conn), tracker_(tracker), owner_(owner), handler_(handler), stream_(conn) {
    buf_.reserve(kReadBufferSize);
  }

  void Run();

 private:
  friend class BodyReader;
  friend class Writer;
  enum class BodyMode { kNone, kSized, kChunked };

  bool ServeOne();
  void ResetExchange();
  void WriteBadRequest(int code);

  // Body side.
  errors::Result<size_t> ReadBody(char* buf, size_t n);
  errors::Result<size_t> FailBody(errors::Error err);
  void FinishBody();
  void DrainBody();

  // Response side.
  void WriteHeader(int code);
  errors::Result<size_t> Write(std::string_view data);
  errors::Error Flush();
  errors::Result<int64_t> SendFile(int fd, int64_t offset, int64_t len);
  errors::Error CheckWrite(uint64_t n);
  void Emit(bool final);
  void FinishResponse();
  void Send(std::string_view a, std::string_view b = {}, std::string_view c = {});

  Conn& conn_;
  ConnTracker& tracker_;
  ConnOwner& owner_;
  const Handler& handler_;
  ConnStream stream_;
  boost::beast::flat_buffer buf_;
  std::optional<bhttp::request_parser<bhttp::buffer_body>> parser_;
  BodyReader body_reader_{*this};
  Writer writer_{*this};

  // The request being served.
  bool http11_ = true;
  bool keep_alive_ = true;
  bool head_request_ = false;
  BodyMode body_mode_ = BodyMode::kNone;
  uint64_t body_remaining_ = 0;
  bool body_done_ = true;
  errors::Error body_err_;
  bool expect_continue_ = false;
  bool sent_continue_ = false;

  // Its answer.
  http::Header header_;
  bool wrote_header_ = false;
  bool emitted_ = false;
  bool chunked_ = false;
  bool body_allowed_ = true;
  bool has_content_length_ = false;
  bool date_set_ = false;
  bool connection_close_set_ = false;
  uint64_t declared_length_ = 0;
  uint64_t written_ = 0;
  std::string buffered_;  // body bytes written before the header went out
  std::string out_;       // bytes ready for the wire
  bool close_after_ = false;
  bool broken_ = false;
};

errors::Result<size_t> BodyReader::Read(char* buf, size_t n) { return c_.ReadBody(buf, n); }
http::Header& Writer::Header() { return c_.header_; }
void Writer::WriteHeader(int code) { c_.WriteHeader(code); }
errors::Result<size_t> Writer::Write(std::string_view data) { return c_.Write(data); }
errors::Error Writer::Flush() { return c_.Flush(); }
errors::Result<int64_t> Writer::SendFile(int fd, int64_t offset, int64_t len) {
  return c_.SendFile(fd, offset, len);
}

void Http1Conn::Run() {
  for (;;) {
    if (!owner_.EnterIdle(tracker_)) return;
    parser_.emplace();
    parser_->body_limit(boost::none);
    parser_->header_limit(kMaxHeaderBytes);
    boost::system::error_code ec;
    bhttp::read_header(stream_, buf_, *parser_, ec);
    owner_.LeaveIdle(tracker_);
    if (ec == bhttp::error::header_limit) return WriteBadRequest(StatusRequestHeaderFieldsTooLarge);
    if (ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message) return;
    if (ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category()) {
      return WriteBadRequest(StatusBadRequest);
    }
    if (ec) return;  // the connection failed or was closed
    if (!ServeOne()) return;
  }
}

void Http1Conn::WriteBadRequest(int code) {
  std::string text = std::to_string(code) + " " + std::string(StatusText(code));
  Send("HTTP/1.1 " + text +
       "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" + text);
}

void Http1Conn::ResetExchange() {
  body_err_ = {};
  sent_continue_ = false;
  header_.Clear();
  wrote_header_ = emitted_ = chunked_ = has_content_length_ = false;
  date_set_ = connection_close_set_ = false;
  body_allowed_ = true;
  declared_length_ = written_ = 0;
  buffered_.clear();
  out_.clear();
}

bool Http1Conn::ServeOne() {
  auto& msg = parser_->get();
  ResetExchange();
  Request r;
  r.Method = std::string(msg.method_string());
  r.RequestURI = std::string(msg.target());
  auto url = ParseRequestURI(r.RequestURI);
  if (!url) {
    WriteBadRequest(StatusBadRequest);
    return false;
  }
  r.URL = std::move(*url);
  http11_ = msg.version() >= 11;
  r.ProtoMajor = msg.version() / 10;
  r.ProtoMinor = msg.version() % 10;
  r.Proto = "HTTP/" + std::to_string(r.ProtoMajor) + "." + std::to_string(r.ProtoMinor);
  bool has_host = false;
  for (const auto& field : msg) {
    if (detail::EqualFold(field.name_string(), "Host")) {
      if (!has_host) r.Host = std::string(field.value());
      has_host = true;
    } else {
      r.Header.Add(field.name_string(), field.value());
    }
  }
  if (!r.URL.Host.empty()) r.Host = r.URL.Host;
  if (http11_ && !has_host) {
    WriteBadRequest(StatusBadRequest);
    return false;
  }
  if (parser_->chunked()) {
    body_mode_ = BodyMode::kChunked;
    r.ContentLength = -1;
  } else if (auto length = parser_->content_length(); length && *length > 0) {
    body_mode_ = BodyMode::kSized;
    body_remaining_ = *length;
    r.ContentLength = static_cast<int64_t>(*length);
  } else {
    body_mode_ = BodyMode::kNone;
  }
  body_done_ = body_mode_ == BodyMode::kNone;
  expect_continue_ =
      http11_ && !body_done_ && detail::EqualFold(msg[bhttp::field::expect], "100-continue");
  keep_alive_ = parser_->keep_alive();
  head_request_ = r.Method == "HEAD";
  close_after_ = false;
  r.RemoteAddr = conn_.RemoteAddr();
  r.TLS = conn_.TLS();
  // The body lives as long as the connection; handlers use it only while they run.
  r.Body = std::shared_ptr<Reader>(std::shared_ptr<void>(), &body_reader_);

  auto [ctx, cancel] = context::WithCancel(context::Background());
  r.SetContext(ctx);
  tracker_.BeginRequest(std::move(cancel));
  if (body_done_) tracker_.BodyDone();

  bool failed = false;
  try {
    handler_(writer_, r);
  } catch (const std::exception& e) {
    klog::Errorf("http: panic serving %s: %s", r.RemoteAddr, std::string(e.what()));
    failed = true;
  } catch (...) {
    klog::Errorf("http: panic serving %s: unknown exception", r.RemoteAddr);
    failed = true;
  }
  if (!failed) FinishResponse();
  tracker_.EndRequest();
  return !failed && !close_after_ && !broken_ && keep_alive_ && body_done_ &&
         !owner_.ShuttingDown();
}

errors::Result<size_t> Http1Conn::FailBody(errors::Error err) {
  body_err_ = std::move(err);
  close_after_ = true;
  return std::unexpected(body_err_);
}

void Http1Conn::FinishBody() {
  body_done_ = true;
  tracker_.BodyDone();
}

errors::Result<size_t> Http1Conn::ReadBody(char* buf, size_t n) {
  if (n == 0 || body_done_) return 0;
  if (body_err_) return std::unexpected(body_err_);
  if (expect_continue_ && !sent_continue_) {
    sent_continue_ = true;
    if (!emitted_) Send("HTTP/1.1 100 Continue\r\n\r\n");
  }
  boost::system::error_code ec;
  if (body_mode_ == BodyMode::kSized) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(n, body_remaining_));
    size_t got;
    if (buf_.size() > 0) {
      got = std::min(want, buf_.size());
      std::memcpy(buf, buf_.data().data(), got);
      buf_.consume(got);
    } else {
      got = conn_.ReadSome(buf, want, ec);
      if (ec == asio::error::eof) return FailBody(ErrUnexpectedEOF);
      if (ec) return FailBody(fmt::Errorf("read request body: %s", ec.message()));
    }
    body_remaining_ -= got;
    if (body_remaining_ == 0) FinishBody();
    return got;
  }
  for (;;) {
    auto& body = parser_->get().body();
    body.data = buf;
    body.size = n;
    body.more = true;
    bhttp::read_some(stream_, buf_, *parser_, ec);
    if (ec == bhttp::error::need_buffer) ec = {};
    size_t got = n - body.size;
    if (ec == bhttp::error::partial_message || ec == asio::error::eof) {
      return FailBody(ErrUnexpectedEOF);
    }
    if (ec) return FailBody(fmt::Errorf("read request body: %s", ec.message()));
    if (parser_->is_done()) FinishBody();
    if (got > 0 || body_done_) return got;
  }
}

void Http1Conn::DrainBody() {
  if (expect_continue_ && !sent_continue_) {
    close_after_ = true;  // the client has not sent the body
    return;
  }
  std::array<char, 64 * 1024> scratch;
  size_t total = 0;
  while (!body_done_ && total < kMaxPostHandlerDrain) {
    auto n = ReadBody(scratch.data(), scratch.size());
    if (!n) return;
    total += *n;
  }
  if (!body_done_) close_after_ = true;
}

void Http1Conn::WriteHeader(int code) {
  if (wrote_header_) return;
  if (code < 100 || code > 999) code = StatusInternalServerError;
  if (code < 200 && code != StatusSwitchingProtocols) return;  // informational answers unsupported
  wrote_header_ = true;
  body_allowed_ = code >= 200 && code != StatusNoContent && code != StatusNotModified;
  out_.clear();
  out_ += http11_ ? "HTTP/1.1 " : "HTTP/1.0 ";
  AppendNumber(out_, static_cast<uint64_t>(code));
  out_ += ' ';
  std::string_view text = StatusText(code);
  if (text.empty()) {
    out_ += "status code ";
    AppendNumber(out_, static_cast<uint64_t>(code));
  } else {
    out_ += text;
  }
  out_ += "\r\n";
  for (const auto& [key, values] : header_) {
    if (key == "Transfer-Encoding") continue;  // framing is the server's choice
    if (key == "Content-Length") {
      if (!body_allowed_ || values.empty()) continue;
      const std::string& v = values.front();
      auto res = std::from_chars(v.data(), v.data() + v.size(), declared_length_);
      if (res.ec != std::errc() || res.ptr != v.data() + v.size()) continue;
      has_content_length_ = true;
    }
    if (key == "Date") date_set_ = true;
    if (key == "Connection") {
      for (const auto& v : values) connection_close_set_ |= detail::EqualFold(v, "close");
      close_after_ |= connection_close_set_;
    }
    for (const auto& v : values) {
      out_ += key;
      out_ += ": ";
      AppendHeaderValue(out_, v);
      out_ += "\r\n";
    }
  }
}

void Http1Conn::Emit(bool final) {
  emitted_ = true;
  if (!date_set_) out_ += DateLine();
  if (!body_allowed_) {
  } else if (head_request_) {
    if (!has_content_length_ && final && written_ > 0) {
      out_ += "Content-Length: ";
      AppendNumber(out_, written_);
      out_ += "\r\n";
    }
  } else if (has_content_length_) {
  } else if (final) {
    out_ += "Content-Length: ";
    AppendNumber(out_, buffered_.size());
    out_ += "\r\n";
  } else if (http11_) {
    chunked_ = true;
    out_ += "Transfer-Encoding: chunked\r\n";
  } else {
    close_after_ = true;  // the end of the body is the end of the connection
  }
  if (!keep_alive_ || owner_.ShuttingDown() || (final && !body_done_)) close_after_ = true;
  if (close_after_ && !connection_close_set_) {
    out_ += "Connection: close\r\n";
  } else if (!http11_) {
    out_ += "Connection: keep-alive\r\n";
  }
  out_ += "\r\n";
  if (!buffered_.empty()) {
    if (chunked_) AppendChunkHeader(out_, buffered_.size());
    out_ += buffered_;
    if (chunked_) out_ += "\r\n";
    buffered_.clear();
  }
}

errors::Error Http1Conn::CheckWrite(uint64_t n) {
  if (broken_) return ErrConnectionClosed;
  if (!wrote_header_) WriteHeader(StatusOK);
  if (!body_allowed_) return ErrBodyNotAllowed;
  if (has_content_length_ && written_ + n > declared_length_) return ErrContentLength;
  return {};
}

errors::Result<size_t> Http1Conn::Write(std::string_view data) {
  if (auto err = CheckWrite(data.size())) return std::unexpected(err);
  written_ += data.size();
  if (head_request_ || data.empty()) return data.size();
  if (!emitted_) {
    if (buffered_.size() + data.size() <= kBufferBeforeChunking) {
      buffered_.append(data);
      return data.size();
    }
    Emit(false);
  }
  if (chunked_) AppendChunkHeader(out_, data.size());
  if (data.size() >= kDirectWriteSize) {
    Send(out_, data, chunked_ ? "\r\n" : "");
    out_.clear();
  } else {
    out_.append(data);
    if (chunked_) out_ += "\r\n";
    if (out_.size() >= kDirectWriteSize) {
      Send(out_);
      out_.clear();
    }
  }
  if (broken_) return std::unexpected(ErrConnectionClosed);
  return data.size();
}

errors::Error Http1Conn::Flush() {
  if (broken_) return ErrConnectionClosed;
  if (!wrote_header_) WriteHeader(StatusOK);
  if (!emitted_) Emit(false);
  Send(out_);
  out_.clear();
  return broken_ ? ErrConnectionClosed : errors::Error();
}

errors::Result<int64_t> Http1Conn::SendFile(int fd, int64_t offset, int64_t len) {
  if (!conn_.CanSendFile()) return std::unexpected(ErrNotSupported);
  if (len < 0) return std::unexpected(errors::New("http: negative sendfile length"));
  if (auto err = CheckWrite(static_cast<uint64_t>(len))) return std::unexpected(err);
  written_ += static_cast<uint64_t>(len);
  if (head_request_ || len == 0) return len;
  if (!emitted_) Emit(false);
  if (chunked_) AppendChunkHeader(out_, static_cast<size_t>(len));
  errors::Error err = conn_.SendFile(out_, fd, offset, len);
  out_.clear();
  if (err) {
    broken_ = close_after_ = true;
    return std::unexpected(err);
  }
  if (chunked_) out_ += "\r\n";
  return len;
}

void Http1Conn::FinishResponse() {
  if (!wrote_header_) WriteHeader(StatusOK);
  if (!body_done_) DrainBody();
  if (!emitted_) Emit(true);
  if (chunked_) out_ += "0\r\n\r\n";
  if (has_content_length_ && !head_request_ && written_ < declared_length_) close_after_ = true;
  Send(out_);
  out_.clear();
}

void Http1Conn::Send(std::string_view a, std::string_view b, std::string_view c) {
  if (broken_) return;
  std::array<asio::const_buffer, 3> bufs{asio::buffer(a), asio::buffer(b), asio::buffer(c)};
  size_t count = c.empty() ? (b.empty() ? 1 : 2) : 3;
  boost::system::error_code ec;
  conn_.WriteAll(std::span(bufs.data(), count), ec);
  if (ec) {
    broken_ = close_after_ = true;
    tracker_.PeerGone();
  }
}

}  // namespace

void ServeConnection(Conn& conn, ConnTracker& tracker, ConnOwner& owner, const Handler& handler) {
  // A peer that goes away while a file is being sent makes the kernel raise SIGPIPE on this
  // thread, which would end the process; blocked, it leaves only the write's error.
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
  Http1Conn(conn, tracker, owner, handler).Run();
}

}  // namespace http::detail
