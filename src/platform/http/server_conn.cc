/*
 * Serves HTTP/1.1 requests on one connection: the I/O side pushes bytes in through ReadSpace,
 * CommitRead or Feed and calls ParseHeader until a header is complete or refused, then ServeOne
 * builds a Request and runs the handler. The handler reaches the connection through the BodyReader
 * and Writer adapters, which forward to ReadBody, WriteHeader, Write, Flush and SendFile.
 * Per-request state lives in x_, which is reset at the start of each exchange. The response header
 * is collected in x_.out, and Emit adds the framing headers once the body's size or the need to
 * chunk is known. Send marks the exchange broken when a write fails, and ServeOne's return value
 * tells the caller whether to keep, close or linger-close the connection.
 */
#include "platform/http/server_conn.h"

#include <array>
#include <boost/beast/http/error.hpp>
#include <charconv>
#include <cstring>
#include <ctime>

#include "platform/fmt/fmt.h"
#include "platform/http/request.h"
#include "platform/http/status.h"
#include "platform/http/text.h"

namespace http::detail {

namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;

// Chunked request bodies are decoded in large pieces (sized bodies go straight from the
// socket into the handler's buffer).
constexpr size_t kReadBufferSize = 256 * 1024;
// A body written up to this size is sent with a Content-Length when the handler returns.
constexpr size_t kBufferBeforeChunking = 32 * 1024;
// Writes at least this large go straight to the socket; smaller ones are gathered.
constexpr size_t kDirectWriteSize = 32 * 1024;
// An unread body that has already arrived, up to this size, is discarded to keep the
// connection; anything more closes it once the answer is out.
constexpr size_t kMaxPostHandlerDrain = 256 * 1024;
// An idle connection keeps a read buffer up to this size.
constexpr size_t kIdleBufferSize = 64 * 1024;

// Appends n in decimal; 24 bytes hold any uint64_t, which has at most 20 digits.
void AppendNumber(std::string& out, uint64_t n) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, res.ptr);
}

// Writes the chunk-size line in lowercase hex followed by CRLF; for example, n = 300 gives
// "12c\r\n".
void AppendChunkHeader(std::string& out, size_t n) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, n, 16);
  out.append(buf, res.ptr);
  out += "\r\n";
}

// "Date: Mon, 02 Jan 2006 15:04:05 GMT\r\n", formatted once per second per thread.
const std::string& DateLine() {
  // Because the cache is thread_local, no lock is needed; the line is reformatted only when time()
  // returns a different second.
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

// ReadBody fails with this when chunk framing that has already arrived holds a bare line feed.
const errors::Error ErrMalformedChunked = errors::New("malformed chunked encoding");

// Whether bytes hold a line feed that no carriage return precedes.
bool HasBareLineFeed(asio::const_buffer bytes) {
  std::string_view s(static_cast<const char*>(bytes.data()), bytes.size());
  // For "a\r\nb\n", the first '\n' (index 2) follows '\r', but the second (index 4) follows 'b',
  // so the result is true. A '\n' at index 0 also counts as bare.
  for (size_t i = s.find('\n'); i != s.npos; i = s.find('\n', i + 1)) {
    if (i == 0 || s[i - 1] != '\r') return true;
  }
  return false;
}

void AppendHeaderValue(std::string& out, std::string_view value) {
  // CR and LF become spaces, so a handler's value can neither end its header line nor start a new
  // one.
  for (char c : value) out.push_back(c == '\r' || c == '\n' ? ' ' : c);
}

}  // namespace

// Used for refusals; the body is the status line's text. For 400 that text is "400 " plus
// StatusText(400), and Content-Length counts its bytes.
std::string PlainAnswer(int code) {
  std::string text = std::to_string(code) + " " + std::string(StatusText(code));
  return "HTTP/1.1 " + text + "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
         std::to_string(text.size()) + "\r\nConnection: close\r\n\r\n" + text;
}

class BodyReader : public Reader {
 public:
  explicit BodyReader(Http1Conn& c) : c_(c) {}
  errors::Result<size_t> Read(char* buf, size_t n) override { return c_.ReadBody(buf, n); }

 private:
  Http1Conn& c_;
};

// Header() exposes x_.header directly. That map is read only when WriteHeader runs, so any changes
// made after the first write, flush or WriteHeader are not sent.
class Writer : public ResponseWriter {
 public:
  explicit Writer(Http1Conn& c) : c_(c) {}
  http::Header& Header() override { return c_.x_.header; }
  void WriteHeader(int code) override { c_.WriteHeader(code); }
  errors::Result<size_t> Write(std::string_view data) override { return c_.Write(data); }
  bool CanFlush() const override { return true; }
  errors::Error Flush() override { return c_.Flush(); }
  errors::Result<int64_t> SendFile(int fd, int64_t offset, int64_t len) override {
    return c_.SendFile(fd, offset, len);
  }

 private:
  Http1Conn& c_;
};

// buf_ has room for a full header plus one chunked read. Both adapters keep a reference to this
// object, so they are valid only while it lives.
Http1Conn::Http1Conn(Conn& conn, ConnTracker& tracker, ConnOwner& owner, const Handler& handler)
    : conn_(conn),
      tracker_(tracker),
      owner_(owner),
      handler_(handler),
      buf_(kMaxHeaderBytes + kReadBufferSize),
      body_reader_(std::make_unique<BodyReader>(*this)),
      writer_(std::make_unique<Writer>(*this)) {}

Http1Conn::~Http1Conn() = default;

// Copies bytes that were read outside buf_ (DrainArrivedBody's scratch array) into buf_.
void Http1Conn::Feed(std::string_view bytes) {
  size_t n = asio::buffer_copy(buf_.prepare(bytes.size()), asio::buffer(bytes));
  buf_.commit(n);
}

// Offers at least n bytes, or all the free capacity when that is larger, so one read can fill what
// is already allocated.
asio::mutable_buffer Http1Conn::ReadSpace(size_t n) {
  return buf_.prepare(std::max(n, buf_.capacity() - buf_.size()));
}

void Http1Conn::CommitRead(size_t n) { buf_.commit(n); }

// Only an empty buffer is shrunk, so pipelined bytes that have arrived but are not yet parsed stay
// untouched.
void Http1Conn::ReleaseMemory() {
  if (buf_.size() == 0 && buf_.capacity() > kIdleBufferSize) buf_.shrink_to_fit();
}

// The parser is created lazily per request. Only the bytes it accepts are consumed, so body bytes
// and any next request stay in buf_. On a refusal, the parser's own code wins; otherwise
// header_limit maps to 431 and every other error maps to 400.
Http1Conn::HeaderState Http1Conn::ParseHeader() {
  if (!parser_) parser_.emplace(static_cast<uint32_t>(kMaxHeaderBytes));
  if (buf_.size() == 0) return HeaderState::kNeedMore;
  boost::system::error_code ec;
  size_t n = parser_->put(buf_.data(), ec);
  buf_.consume(n);
  if (ec == bhttp::error::need_more) return HeaderState::kNeedMore;
  if (ec) {
    refusal_ = parser_->refusal()                 ? parser_->refusal()
               : ec == bhttp::error::header_limit ? StatusRequestHeaderFieldsTooLarge
                                                  : StatusBadRequest;
    return HeaderState::kRefused;
  }
  return parser_->is_header_done() ? HeaderState::kComplete : HeaderState::kNeedMore;
}

Http1Conn::After Http1Conn::ServeOne() {
  RequestParser& p = *parser_;
  x_ = Exchange{};
  Request r;
  r.Method = p.method();
  r.RequestURI = p.target();
  auto url = ParseRequestURI(r.RequestURI);
  x_.http11 = p.version() >= 11;
  if (p.host()) r.Host = *p.host();
  r.Header = std::move(p.fields());
  // An unparseable target, or an HTTP/1.1 request without Host, gets a 400 and a linger close. The
  // parser is dropped because the request is abandoned.
  if (!url || (x_.http11 && !p.host())) {
    Send(PlainAnswer(StatusBadRequest));
    parser_.reset();
    return After::kLingerClose;
  }
  r.URL = std::move(*url);
  r.ProtoMajor = p.version() / 10;
  r.ProtoMinor = p.version() % 10;
  // The version is major*10+minor; for example, 10 yields "HTTP/1.0".
  r.Proto = p.version() == 11
                ? "HTTP/1.1"  // nearly every request: spare building it
                : "HTTP/" + std::to_string(r.ProtoMajor) + "." + std::to_string(r.ProtoMinor);
  // A host in an absolute-form target overrides the Host header.
  if (!r.URL.Host.empty()) r.Host = r.URL.Host;
  // Chunked takes precedence over Content-Length, and ContentLength -1 marks the length as
  // unknown. The reserve gives DecodeChunked room for large reads.
  if (p.chunked()) {
    x_.body_mode = BodyMode::kChunked;
    r.ContentLength = -1;
    buf_.reserve(kReadBufferSize);
  } else if (auto length = p.content_length(); length && *length > 0) {
    x_.body_mode = BodyMode::kSized;
    x_.body_remaining = *length;
    r.ContentLength = static_cast<int64_t>(*length);
  }
  x_.body_done = x_.body_mode == BodyMode::kNone;
  x_.expect_continue =
      x_.http11 && !x_.body_done && EqualFold(r.Header.Get("Expect"), "100-continue");
  x_.keep_alive = p.keep_alive();
  x_.head_request = r.Method == "HEAD";
  r.RemoteAddr = conn_.RemoteAddr();
  r.TLS = conn_.TLS();
  // The body lives as long as the connection; handlers use it only while they run.
  r.Body = std::shared_ptr<Reader>(std::shared_ptr<void>(), body_reader_.get());

  // The cancel function goes to the tracker, so Abort or Close can cancel the handler's context.
  auto [ctx, cancel] = context::WithCancel(context::Background());
  r.SetContext(ctx);
  tracker_.BeginRequest(std::move(cancel));
  if (x_.body_done) tracker_.BodyDone();

  bool failed = false;
  // FinishResponse sits inside the try block. When the handler throws, the answer is never
  // completed, and failed forces a close.
  try {
    handler_(*writer_, r);
    FinishResponse();
  } catch (const std::exception& e) {
    owner_.LogError(fmt::Sprintf("http: panic serving %s: %s", r.RemoteAddr, e.what()));
    failed = true;
  } catch (...) {
    owner_.LogError(fmt::Sprintf("http: panic serving %s: unknown exception", r.RemoteAddr));
    failed = true;
  }
  tracker_.EndRequest();
  owner_.ExchangeEnded();
  // The parser is kept while the body is unfinished. Checks run in order: broken closes, an unread
  // body linger-closes, then failure, close requests and shutdown close.
  if (x_.body_done) parser_.reset();
  if (x_.broken) return After::kClose;
  if (!x_.body_done) return After::kLingerClose;
  if (failed || x_.close_after || !x_.keep_alive || owner_.ShuttingDown()) return After::kClose;
  return After::kKeepAlive;
}

errors::Result<size_t> Http1Conn::FailBody(const boost::system::error_code& ec) {
  // EOF becomes ErrUnexpectedEOF. A read timeout also aborts the tracker, which ends the
  // connection and cancels the request.
  if (ec == asio::error::eof) return FailBody(ErrUnexpectedEOF);
  if (ec == asio::error::timed_out) {
    // A body that stalls takes its connection and its request with it.
    tracker_.Abort();
    return FailBody(fmt::Errorf("read request body: %w", ErrNoProgress));
  }
  return FailBody(fmt::Errorf("read request body: %s", ec.message()));
}

errors::Result<size_t> Http1Conn::FailBody(errors::Error err) {
  // The error sticks: later ReadBody calls return it again. The connection closes afterwards
  // because the position in the body's framing is lost.
  x_.body_err = std::move(err);
  x_.close_after = true;
  return std::unexpected(x_.body_err);
}

void Http1Conn::FinishBody() {
  x_.body_done = true;
  tracker_.BodyDone();
}

errors::Result<size_t> Http1Conn::ReadBody(char* buf, size_t n) {
  // Reads past the end of the body return 0.
  if (n == 0 || x_.body_done) return 0;
  if (x_.body_err) return std::unexpected(x_.body_err);
  // 100 Continue is offered only on the first read and only if no answer has been emitted yet.
  // sent_continue is set either way, so FinishResponse knows the client may have been told to
  // send.
  if (x_.expect_continue && !x_.sent_continue) {
    x_.sent_continue = true;
    if (!x_.emitted) Send("HTTP/1.1 100 Continue\r\n\r\n");
  }
  boost::system::error_code ec;
  if (x_.body_mode == BodyMode::kSized) {
    // Buffered bytes are served first, without touching the socket. For example, with 100 bytes
    // remaining, 30 buffered and n = 64, the call returns 30 and leaves 70 remaining.
    size_t want = static_cast<size_t>(std::min<uint64_t>(n, x_.body_remaining));
    size_t got;
    if (buf_.size() > 0) {
      got = std::min(want, buf_.size());
      std::memcpy(buf, buf_.data().data(), got);
      buf_.consume(got);
    } else {
      got = conn_.ReadSome(buf, want, ec);
      if (ec) return FailBody(ec);
    }
    x_.body_remaining -= got;
    if (x_.body_remaining == 0) FinishBody();
    return got;
  }
  // Decodes what is buffered and returns as soon as there is output or the body has ended. If only
  // framing was consumed, it decodes again; otherwise it reads more from the socket.
  for (;;) {
    size_t before = buf_.size();
    size_t got = DecodeChunked(buf, n, ec);
    if (ec && ec != bhttp::error::need_more) {
      return FailBody(fmt::Errorf("read request body: %s", ec.message()));
    }
    if (got > 0 || x_.body_done) return got;
    if (buf_.size() > 0 && buf_.size() < before) continue;  // framing went; decode what follows
    // The parser looks for CRLF only: framing that has arrived with a bare line feed would be
    // waited on for ever.
    if (parser_->AtChunkFraming() && HasBareLineFeed(buf_.data())) {
      return FailBody(ErrMalformedChunked);
    }
    auto room = buf_.prepare(kReadBufferSize);
    buf_.commit(conn_.ReadSome(static_cast<char*>(room.data()), room.size(), ec));
    if (ec) return FailBody(ec);
  }
}

// The parser writes decoded bytes into buf; body_left is the room still unused, so n - body_left
// is the number of bytes produced. need_buffer only means buf is full.
size_t Http1Conn::DecodeChunked(char* buf, size_t n, boost::system::error_code& ec) {
  parser_->SetBodyBuffer(buf, n);
  size_t used = parser_->put(buf_.data(), ec);
  buf_.consume(used);
  if (ec == bhttp::error::need_buffer) ec = {};
  if (parser_->is_done()) FinishBody();
  return n - parser_->body_left();
}

// Discards arrived body bytes without blocking, using TryRead, up to kMaxPostHandlerDrain. Chunked
// data is decoded into scratch and overwritten. Returns true only when the whole body ended.
bool Http1Conn::DrainArrivedBody() {
  std::array<char, 16 * 1024> scratch;
  size_t total = 0;
  // Bytes already in buf_ are handled before any read.
  bool need_read = buf_.size() == 0;
  while (!x_.body_done && !x_.body_err && total < kMaxPostHandlerDrain) {
    boost::system::error_code ec;
    if (need_read) {
      size_t got = conn_.TryRead(scratch.data(), scratch.size(), ec);
      if (ec) return false;  // nothing more has arrived, or the peer is gone
      Feed(std::string_view(scratch.data(), got));
    }
    if (x_.body_mode == BodyMode::kSized) {
      size_t take = static_cast<size_t>(std::min<uint64_t>(buf_.size(), x_.body_remaining));
      buf_.consume(take);
      total += take;
      x_.body_remaining -= take;
      if (x_.body_remaining == 0) FinishBody();
      need_read = buf_.size() == 0;
      continue;
    }
    total += DecodeChunked(scratch.data(), scratch.size(), ec);
    if (ec == bhttp::error::need_more) {
      need_read = true;
    } else if (ec) {
      return false;
    } else {
      need_read = buf_.size() == 0;
    }
  }
  return x_.body_done;
}

void Http1Conn::WriteHeader(int code) {
  // Only the first effective call counts. Codes outside 100..999 become 500, and a 1xx other than
  // 101 is ignored, so the handler can still set a final status.
  if (x_.wrote_header) return;
  if (code < 100 || code > 999) code = StatusInternalServerError;
  if (code < 200 && code != StatusSwitchingProtocols) return;  // informational answers unsupported
  x_.wrote_header = true;
  x_.body_allowed = code >= 200 && code != StatusNoContent && code != StatusNotModified;
  std::string& out = x_.out;
  out.clear();
  out += x_.http11 ? "HTTP/1.1 " : "HTTP/1.0 ";
  AppendNumber(out, static_cast<uint64_t>(code));
  out += ' ';
  std::string_view text = StatusText(code);
  if (text.empty()) {
    out += "status code ";
    AppendNumber(out, static_cast<uint64_t>(code));
  } else {
    out += text;
  }
  out += "\r\n";
  for (const auto& [key, values] : x_.header) {
    // The handler's Transfer-Encoding is dropped. Its Content-Length is kept only when a body is
    // allowed and the first value parses fully as an unsigned number; "12abc", for example, is
    // dropped.
    if (key == "Transfer-Encoding") continue;  // framing is the server's choice
    if (key == "Content-Length") {
      if (!x_.body_allowed || values.empty()) continue;
      const std::string& v = values.front();
      auto res = std::from_chars(v.data(), v.data() + v.size(), x_.declared_length);
      if (res.ec != std::errc() || res.ptr != v.data() + v.size()) continue;
      x_.has_content_length = true;
    }
    if (key == "Date") x_.date_set = true;
    if (key == "Connection") {
      for (const auto& v : values) x_.connection_close_set |= EqualFold(v, "close");
      x_.close_after |= x_.connection_close_set;
    }
    for (const auto& v : values) {
      out += key;
      out += ": ";
      AppendHeaderValue(out, v);
      out += "\r\n";
    }
  }
}

// Framing is chosen in order: no body, nothing; HEAD, the written count if final and nonzero; a
// declared length, nothing more; final, the buffered size; HTTP/1.1, chunked; HTTP/1.0, close. A
// handler that writes 5120 bytes and returns gets Content-Length: 5120.
void Http1Conn::Emit(bool final) {
  x_.emitted = true;
  std::string& out = x_.out;
  if (!x_.date_set) out += DateLine();
  if (!x_.body_allowed) {
  } else if (x_.head_request) {
    if (!x_.has_content_length && final && x_.written > 0) {
      out += "Content-Length: ";
      AppendNumber(out, x_.written);
      out += "\r\n";
    }
  } else if (x_.has_content_length) {
  } else if (final) {
    out += "Content-Length: ";
    AppendNumber(out, x_.buffered.size());
    out += "\r\n";
  } else if (x_.http11) {
    x_.chunked = true;
    out += "Transfer-Encoding: chunked\r\n";
  } else {
    x_.close_after = true;  // the end of the body is the end of the connection
  }
  // A final answer sent while the request body is unread closes the connection.
  if (!x_.keep_alive || owner_.ShuttingDown() || (final && !x_.body_done)) x_.close_after = true;
  // The server adds Connection: close unless the handler already sent it. An HTTP/1.0 connection
  // that stays open needs an explicit keep-alive.
  if (x_.close_after && !x_.connection_close_set) {
    out += "Connection: close\r\n";
  } else if (!x_.http11) {
    out += "Connection: keep-alive\r\n";
  }
  out += "\r\n";
  if (!x_.buffered.empty()) {
    // When chunked, the buffered bytes go out as the first chunk.
    if (x_.chunked) AppendChunkHeader(out, x_.buffered.size());
    out += x_.buffered;
    if (x_.chunked) out += "\r\n";
    x_.buffered.clear();
  }
}

errors::Error Http1Conn::CheckWrite(uint64_t n) {
  if (x_.broken) return BrokenError();
  if (!x_.wrote_header) WriteHeader(StatusOK);
  if (!x_.body_allowed) return ErrBodyNotAllowed;
  // For example, with 10 declared and 8 written, a 5-byte write fails with ErrContentLength.
  if (x_.has_content_length && x_.written + n > x_.declared_length) return ErrContentLength;
  return {};
}

errors::Result<size_t> Http1Conn::Write(std::string_view data) {
  if (auto err = CheckWrite(data.size())) return std::unexpected(err);
  // Writes are counted even for HEAD, so Emit can report their length.
  x_.written += data.size();
  if (x_.head_request || data.empty()) return data.size();
  if (!x_.emitted) {
    // Up to kBufferBeforeChunking is held back. The write that would pass that limit emits the
    // header as non-final, which means chunked for HTTP/1.1 or a close for HTTP/1.0.
    if (x_.buffered.size() + data.size() <= kBufferBeforeChunking) {
      x_.buffered.append(data);
      return data.size();
    }
    Emit(false);
  }
  std::string& out = x_.out;
  if (x_.chunked) AppendChunkHeader(out, data.size());
  // Large writes go out as a gather write behind the pending header or chunk line, without being
  // copied. Small ones are appended to out, which is sent once it reaches kDirectWriteSize.
  if (data.size() >= kDirectWriteSize) {
    Send(out, data, x_.chunked ? "\r\n" : "");
    out.clear();
  } else {
    out.append(data);
    if (x_.chunked) out += "\r\n";
    if (out.size() >= kDirectWriteSize) {
      Send(out);
      out.clear();
    }
  }
  if (x_.broken) return std::unexpected(BrokenError());
  return data.size();
}

errors::Error Http1Conn::Flush() {
  if (x_.broken) return BrokenError();
  if (!x_.wrote_header) WriteHeader(StatusOK);
  // Flushing before any write commits the framing as non-final, so the answer becomes chunked or
  // close-delimited.
  if (!x_.emitted) Emit(false);
  Send(x_.out);
  x_.out.clear();
  return x_.broken ? BrokenError() : errors::Error();
}

errors::Result<int64_t> Http1Conn::SendFile(int fd, int64_t offset, int64_t len) {
  if (len < 0) return std::unexpected(errors::New("http: negative sendfile length"));
  if (auto err = CheckWrite(static_cast<uint64_t>(len))) return std::unexpected(err);
  x_.written += static_cast<uint64_t>(len);
  if (x_.head_request || len == 0) return len;
  if (!x_.emitted) Emit(false);
  if (x_.chunked) AppendChunkHeader(x_.out, static_cast<size_t>(len));
  // Pending header or chunk bytes in out go ahead of the file data. A chunk's closing CRLF is
  // queued afterwards for the next send.
  errors::Error err = conn_.SendFile(x_.out, fd, offset, len);
  x_.out.clear();
  if (err) {
    x_.broken = x_.close_after = true;
    if (errors::Is(err, ErrNoProgress)) {
      x_.stalled = true;
      tracker_.Abort();
    }
    return std::unexpected(err);
  }
  if (x_.chunked) x_.out += "\r\n";
  return len;
}

void Http1Conn::FinishResponse() {
  if (!x_.wrote_header) WriteHeader(StatusOK);
  // An answer decided before the body was read goes out now: what of the body has already
  // arrived is discarded to keep the connection, otherwise the connection closes after it.
  if (!x_.body_done && !(x_.expect_continue && !x_.sent_continue)) DrainArrivedBody();
  if (!x_.emitted) Emit(true);
  if (x_.chunked) x_.out += "0\r\n\r\n";
  // A body shorter than its declared length closes the connection, because the peer cannot find
  // the end.
  if (x_.has_content_length && !x_.head_request && x_.written < x_.declared_length) {
    x_.close_after = true;
  }
  Send(x_.out);
  x_.out.clear();
}

errors::Error Http1Conn::BrokenError() const {
  return x_.stalled ? ErrNoProgress : ErrConnectionClosed;
}

// Does nothing once the exchange is broken, so later output is dropped. Trailing empty parts are
// left out of the gather write.
void Http1Conn::Send(std::string_view a, std::string_view b, std::string_view c) {
  if (x_.broken) return;
  std::array<asio::const_buffer, 3> bufs{asio::buffer(a), asio::buffer(b), asio::buffer(c)};
  size_t count = c.empty() ? (b.empty() ? 1 : 2) : 3;
  boost::system::error_code ec;
  conn_.WriteAll(std::span(bufs.data(), count), ec);
  // A timeout marks the answer stalled and aborts the request. Any other error reports the peer
  // gone.
  if (ec == asio::error::timed_out) {
    // An answer that cannot move ends its connection and its request.
    x_.broken = x_.close_after = x_.stalled = true;
    tracker_.Abort();
  } else if (ec) {
    x_.broken = x_.close_after = true;
    tracker_.PeerGone();
  }
}

}  // namespace http::detail
