#include "platform/http/h2_conn.h"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <charconv>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "platform/fmt/fmt.h"
#include "platform/http/http_time.h"
#include "platform/http/request.h"
#include "platform/http/status.h"
#include "platform/http/text.h"
#include "platform/sync/park.h"

namespace http::detail {

namespace {

namespace asio = boost::asio;

// Flow-control window of each stream and of the whole connection. The defaults (64 KiB) hold a
// transfer to a window per round trip; large ones keep bulk transfers at the link's speed. The
// connection's window also bounds what one connection can make the server buffer.
constexpr int32_t kWindowSize = 16 << 20;
constexpr uint32_t kMaxConcurrentStreams = 128;
// The largest DATA frame a client may send.
constexpr uint32_t kMaxFrameSize = 256 * 1024;
// Answer bytes one stream holds before the handler's writes wait.
constexpr size_t kStreamBufferSize = 256 * 1024;
// Request body bytes are kept in pieces of this size once a body is that large.
constexpr size_t kBodyPieceSize = 256 * 1024;
// Pieces a connection keeps for reuse, so that a large body does not allocate all the time.
constexpr size_t kSparePieces = 4;
// Bytes read from the socket at once, and how often before the writes get their turn.
constexpr size_t kReadSize = 64 * 1024;
constexpr int kReadsPerTurn = 16;
// Frames gathered before they are written to the socket.
constexpr size_t kSendBatch = 128 * 1024;
// Streams a client may reset beyond those it let finish before the connection is ended with
// ENHANCE_YOUR_CALM (the rapid reset pattern: each reset stream started a handler for nothing).
constexpr uint64_t kResetAllowance = 128;
// Handlers one connection may have running, those of streams already reset included.
constexpr size_t kMaxRunning = 2 * kMaxConcurrentStreams;

using Clock = platform::sync::Clock;

// Fields that belong to one HTTP/1.1 connection and never appear in HTTP/2.
bool ConnectionSpecific(std::string_view key) {
  return key == "Connection" || key == "Keep-Alive" || key == "Proxy-Connection" ||
         key == "Transfer-Encoding" || key == "Upgrade";
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

nghttp2_nv Field(const std::string& name, const std::string& value) {
  return {reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
          reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
          NGHTTP2_NV_FLAG_NONE};
}

// One request and its answer. Guarded by the connection's mutex.
struct Stream {
  explicit Stream(int32_t stream_id) : id(stream_id) {}

  const int32_t id;
  Request req;
  std::string cookies;
  size_t header_bytes = 0;
  bool dispatched = false;
  bool bad_url = false;

  // Request body bytes received and not yet read by the handler.
  // Kept in the pieces they came in: holding them costs what they are, whatever the pace.
  std::deque<std::string> in;
  size_t in_off = 0;    // read offset into in.front()
  size_t in_bytes = 0;  // unread bytes in `in`
  uint64_t received = 0;
  bool in_end = false;
  bool expect_continue = false;
  // The handler is done: body bytes that still arrive are dropped.
  bool discard = false;

  http::Header header;
  bool header_sent = false;
  bool body_allowed = true;
  bool head_request = false;
  bool has_length = false;
  uint64_t declared = 0;
  uint64_t written = 0;
  // Answer bytes not yet framed.
  std::string out;
  size_t out_off = 0;
  bool out_end = false;
  bool deferred = false;  // nghttp2 waits for resume_data

  bool closed = false;  // nghttp2 forgot the stream
  bool broken = false;  // the stream or the connection ended before the answer did
  context::CancelFunc cancel;
  platform::sync::Cond cv;
  // When the last answer bytes were taken for framing.
  Clock::time_point progress = Clock::now();

  size_t InAvail() const { return in_bytes; }
  void DropBody() {
    in.clear();
    in_off = 0;
    in_bytes = 0;
  }
  // Moves up to n unread body bytes to buf; the count moved. Large pieces read through go to
  // spares for reuse.
  size_t TakeBody(char* buf, size_t n, std::vector<std::string>& spares) {
    size_t k = 0;
    while (k < n && !in.empty()) {
      const std::string& front = in.front();
      size_t m = std::min(n - k, front.size() - in_off);
      std::memcpy(buf + k, front.data() + in_off, m);
      k += m;
      in_off += m;
      if (in_off == front.size()) {
        if (front.capacity() >= kBodyPieceSize && spares.size() < kSparePieces) {
          spares.push_back(std::move(in.front()));
          spares.back().clear();
        }
        in.pop_front();
        in_off = 0;
      }
    }
    in_bytes -= k;
    return k;
  }
  size_t OutAvail() const { return out.size() - out_off; }
};

class Conn2 : public H2Conn, public std::enable_shared_from_this<Conn2> {
 public:
  Conn2(Conn& conn, asio::io_context& io, ConnOwner& owner, const Handler& handler, H2Hooks hooks,
        std::shared_ptr<void> keep)
      : conn_(conn),
        strand_(asio::make_strand(io)),
        owner_(owner),
        handler_(handler),
        hooks_(std::move(hooks)),
        keep_(std::move(keep)) {
    nghttp2_session_callbacks* cbs;
    nghttp2_session_callbacks_new(&cbs);
    nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, &Conn2::OnBeginHeaders);
    nghttp2_session_callbacks_set_on_header_callback(cbs, &Conn2::OnHeader);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &Conn2::OnFrameRecv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, &Conn2::OnDataChunk);
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs, &Conn2::OnStreamClose);
    nghttp2_session_callbacks_set_on_frame_send_callback(cbs, &Conn2::OnFrameSend);
    nghttp2_session_callbacks_set_on_invalid_frame_recv_callback(cbs, &Conn2::OnInvalidFrame);
    nghttp2_option* opt;
    nghttp2_option_new(&opt);
    // Window updates follow what handlers have read, not what has arrived.
    nghttp2_option_set_no_auto_window_update(opt, 1);
    nghttp2_session_server_new2(&session_, cbs, this, opt);
    nghttp2_option_del(opt);
    nghttp2_session_callbacks_del(cbs);
  }
  ~Conn2() override { nghttp2_session_del(session_); }

  void Start(std::string_view first) override {
    {
      std::lock_guard lock(mu_);
      nghttp2_settings_entry settings[] = {
          {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kMaxConcurrentStreams},
          {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, kWindowSize},
          {NGHTTP2_SETTINGS_MAX_FRAME_SIZE, kMaxFrameSize},
      };
      nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings));
      nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, kWindowSize);
    }
    asio::post(strand_, [self = shared_from_this(), keep = keep_, bytes = std::string(first)] {
      if (!self->Receive(bytes)) return self->Die();
      self->Pump();
    });
  }

  void Shutdown() override {
    asio::post(strand_, [self = shared_from_this(), keep = keep_] {
      {
        std::lock_guard lock(self->mu_);
        if (self->dead_ || self->goaway_) return;
        self->goaway_ = true;
        nghttp2_submit_goaway(self->session_, NGHTTP2_FLAG_NONE,
                              nghttp2_session_get_last_proc_stream_id(self->session_),
                              NGHTTP2_NO_ERROR, nullptr, 0);
      }
      self->Pump();
    });
  }

  // The handler side of a stream.
  errors::Result<size_t> ReadBody(Stream& s, char* buf, size_t n);
  void WriteHeader(Stream& s, int code);
  errors::Result<size_t> Write(Stream& s, std::string_view data);
  errors::Error Flush(Stream& s);
  // The error of a request whose stream or connection broke; its context has ended by then.
  errors::Error Broken(std::unique_lock<std::mutex>& lock, Stream& s, errors::Error err);
  // Waits until s's buffer has room; false when its answer made no progress for the limit.
  bool WaitForRoom(std::unique_lock<std::mutex>& lock, Stream& s);

 private:
  // The I/O side; on the strand.
  void Pump();
  bool Receive(std::string_view bytes);
  // Reads what has arrived; false when the connection failed or the peer left.
  bool ReadAvailable();
  // Wakes the handlers whose streams received body bytes since the last call.
  void WakeReaders();
  // Writes what nghttp2 has to send; false when the session failed.
  bool WriteAvailable();
  // Ends the connection: streams see it broken, the socket is shut.
  void Die();
  void WaitReadable();
  void WaitWritable();
  using AsyncWait = void (Conn::*)(std::function<void(const boost::system::error_code&)> done);
  // Waits once for the socket through wait, unless *pending says a wait is on already.
  void Await(bool Conn2::*pending, AsyncWait wait);

  // Runs the handler of s on a worker thread.
  void Run(const std::shared_ptr<Stream>& s);
  // Ends s's answer once its handler returned.
  void EndStream(const std::shared_ptr<Stream>& s);
  // Calls done when the connection is over and no handler runs.
  void MaybeFinish();
  // Asks the I/O side to send what became ready.
  void Kick();

  // REQUIRES: mu_ held.
  void WriteHeaderLocked(Stream& s, int code);
  void Dispatch(const std::shared_ptr<Stream>& s);
  void UpdateBusyLocked();
  // Cancels the request contexts and starts the handlers that were put off while mu_ was held.
  void RunDeferred();
  // Runs the handler of s and ends its answer; on its fiber.
  void Serve(const std::shared_ptr<Stream>& s);
  // Ends the connection with GOAWAY ENHANCE_YOUR_CALM. REQUIRES: mu_ held.
  void CalmDownLocked(const char* why);
  // Resets s, whose answer or body made no progress. REQUIRES: mu_ held.
  void ResetStalledLocked(Stream& s);
  static Stream* Find(nghttp2_session* session, int32_t id) {
    return static_cast<Stream*>(nghttp2_session_get_stream_user_data(session, id));
  }

  // nghttp2 callbacks, called with mu_ held from within mem_recv and mem_send.
  static int OnBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* self);
  static int OnHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                      size_t namelen, const uint8_t* value, size_t valuelen, uint8_t flags,
                      void* self);
  static int OnFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* self);
  static int OnDataChunk(nghttp2_session* session, uint8_t flags, int32_t id, const uint8_t* data,
                         size_t len, void* self);
  static int OnStreamClose(nghttp2_session* session, int32_t id, uint32_t code, void* self);
  static int OnInvalidFrame(nghttp2_session* session, const nghttp2_frame* frame, int error,
                            void* self);
  static int OnFrameSend(nghttp2_session* session, const nghttp2_frame* frame, void* self);
  static ssize_t ReadAnswer(nghttp2_session* session, int32_t id, uint8_t* buf, size_t length,
                            uint32_t* flags, nghttp2_data_source* source, void* self);

  Conn& conn_;
  asio::strand<asio::io_context::executor_type> strand_;
  ConnOwner& owner_;
  const Handler& handler_;
  H2Hooks hooks_;
  const std::shared_ptr<void> keep_;

  std::mutex mu_;
  nghttp2_session* session_ = nullptr;
  std::unordered_map<int32_t, std::shared_ptr<Stream>> streams_;
  std::vector<std::shared_ptr<Stream>> fed_;  // streams given body bytes, to wake
  std::vector<std::string> spares_;           // body pieces for reuse
  size_t running_ = 0;                        // handlers not yet returned
  bool busy_ = false;
  bool dead_ = false;
  bool goaway_ = false;
  bool finished_ = false;
  // Request contexts to cancel once mu_ is released (their callbacks may take other locks).
  std::vector<context::CancelFunc> cancels_;
  // Streams whose handlers start once mu_ is released.
  std::vector<std::shared_ptr<Stream>> starts_;
  uint64_t peer_resets_ = 0;  // RST_STREAM frames received
  uint64_t completed_ = 0;    // streams whose answer ended in full
  bool calm_ = false;         // ended with ENHANCE_YOUR_CALM: no new handler starts

  // On the strand.
  std::string out_;
  size_t out_off_ = 0;
  bool read_waiting_ = false;
  bool write_waiting_ = false;
  std::atomic<bool> kick_pending_{false};
};

// The request's body; handlers use it only while they run, as on HTTP/1.1 (the stream owns the
// request, so a reader owning the stream would keep both alive for good).
class BodyReader2 : public Reader {
 public:
  BodyReader2(Conn2& c, Stream& s) : c_(c), s_(s) {}
  errors::Result<size_t> Read(char* buf, size_t n) override { return c_.ReadBody(s_, buf, n); }

 private:
  Conn2& c_;
  Stream& s_;
};

class Writer2 : public ResponseWriter {
 public:
  Writer2(Conn2& c, Stream& s) : c_(c), s_(s) {}
  // Only the handler's thread touches the header before it is sent.
  http::Header& Header() override { return s_.header; }
  void WriteHeader(int code) override { c_.WriteHeader(s_, code); }
  errors::Result<size_t> Write(std::string_view data) override { return c_.Write(s_, data); }
  bool CanFlush() const override { return true; }
  errors::Error Flush() override { return c_.Flush(s_); }

 private:
  Conn2& c_;
  Stream& s_;
};

// --- the I/O side ---

void Conn2::Pump() {
  {
    std::lock_guard lock(mu_);
    if (dead_) return;
  }
  if (!ReadAvailable() || !WriteAvailable()) return Die();
  bool over;
  {
    std::lock_guard lock(mu_);
    over = !nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_);
  }
  if (over && out_off_ == out_.size()) {
    conn_.CloseWrite();
    return Die();
  }
  WaitReadable();
  if (out_off_ < out_.size()) WaitWritable();
}

bool Conn2::Receive(std::string_view bytes) {
  ssize_t rv;
  {
    std::lock_guard lock(mu_);
    rv = nghttp2_session_mem_recv(session_, reinterpret_cast<const uint8_t*>(bytes.data()),
                                  bytes.size());
  }
  RunDeferred();
  return rv >= 0;
}

bool Conn2::ReadAvailable() {
  // Made on a thread's first use: an array would sit in the static TLS block that every new
  // thread of the process clears.
  thread_local std::unique_ptr<char[]> buf(new char[kReadSize]);
  bool ok = true;
  // When more is waiting after these reads, the next wait finds it at once.
  for (int i = 0; i < kReadsPerTurn; ++i) {
    boost::system::error_code ec;
    size_t n = conn_.TryRead(buf.get(), kReadSize, ec);
    if (ec == asio::error::would_block) break;
    if (ec || !Receive(std::string_view(buf.get(), n))) {
      ok = false;
      break;
    }
  }
  WakeReaders();
  return ok;
}

void Conn2::WakeReaders() {
  std::lock_guard lock(mu_);
  for (const auto& s : fed_) s->cv.NotifyAll();
  fed_.clear();
}

bool Conn2::WriteAvailable() {
  for (;;) {
    if (out_off_ == out_.size()) {
      out_.clear();
      out_off_ = 0;
      {
        std::lock_guard lock(mu_);
        while (out_.size() < kSendBatch) {
          const uint8_t* data = nullptr;
          ssize_t n = nghttp2_session_mem_send(session_, &data);
          if (n < 0) return false;
          if (n == 0) break;
          out_.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
        }
      }
      RunDeferred();
      if (out_.empty()) return true;
    }
    size_t n = conn_.TryWrite(std::string_view(out_).substr(out_off_));
    if (n == 0) return true;  // full (a failed socket shows on the read side)
    out_off_ += n;
  }
}

void Conn2::WaitReadable() { Await(&Conn2::read_waiting_, &Conn::AsyncWaitReadable); }

void Conn2::WaitWritable() { Await(&Conn2::write_waiting_, &Conn::AsyncWaitWritable); }

void Conn2::Await(bool Conn2::*pending, AsyncWait wait) {
  if (this->*pending) return;
  this->*pending = true;
  (conn_.*wait)([self = shared_from_this(), keep = keep_, pending](auto ec) {
    asio::post(self->strand_, [self, keep, pending, ec] {
      (*self).*pending = false;
      if (ec) return self->Die();
      self->Pump();
    });
  });
}

void Conn2::Die() {
  {
    std::lock_guard lock(mu_);
    if (dead_) return;
    dead_ = true;
    for (auto& [id, s] : streams_) {
      s->broken = true;
      if (s->cancel) cancels_.push_back(s->cancel);
      s->cv.NotifyAll();
    }
  }
  RunDeferred();
  conn_.Abort();
  MaybeFinish();
}

void Conn2::Kick() {
  if (kick_pending_.exchange(true)) return;
  asio::post(strand_, [self = shared_from_this(), keep = keep_] {
    self->kick_pending_ = false;
    self->Pump();
  });
}

void Conn2::MaybeFinish() {
  std::function<void()> done;
  {
    std::lock_guard lock(mu_);
    if (!dead_ || running_ > 0 || finished_) return;
    finished_ = true;
    done = std::move(hooks_.done);
  }
  done();
}

void Conn2::RunDeferred() {
  std::vector<context::CancelFunc> cancels;
  std::vector<std::shared_ptr<Stream>> starts;
  {
    std::lock_guard lock(mu_);
    cancels.swap(cancels_);
    starts.swap(starts_);
  }
  for (auto& cancel : cancels) cancel();
  for (auto& s : starts) {
    bool gone;
    {
      std::lock_guard lock(mu_);
      gone = s->broken;
    }
    // A stream reset before its handler began (the rapid reset pattern) costs no handler.
    if (gone) {
      EndStream(s);
      continue;
    }
    if (owner_.StartExchange([self = shared_from_this(), keep = keep_, s] { self->Serve(s); })) {
      continue;
    }
    {
      std::lock_guard lock(mu_);
      WriteHeaderLocked(*s, StatusServiceUnavailable);
    }
    EndStream(s);
  }
}

void Conn2::CalmDownLocked(const char* why) {
  if (calm_) return;
  calm_ = true;
  owner_.LogError(fmt::Sprintf("http: ending HTTP/2 connection %s: %s", conn_.RemoteAddr(), why));
  nghttp2_session_terminate_session(session_, NGHTTP2_ENHANCE_YOUR_CALM);
}

void Conn2::ResetStalledLocked(Stream& s) {
  if (!s.closed && !dead_)
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, s.id, NGHTTP2_CANCEL);
  s.broken = true;
}

void Conn2::UpdateBusyLocked() {
  bool busy = !streams_.empty() || running_ > 0;
  if (busy == busy_) return;
  busy_ = busy;
  hooks_.busy(busy);
}

// --- nghttp2's callbacks ---

int Conn2::OnBeginHeaders(nghttp2_session* session, const nghttp2_frame* frame, void* self) {
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  auto* c = static_cast<Conn2*>(self);
  auto s = std::make_shared<Stream>(frame->hd.stream_id);
  nghttp2_session_set_stream_user_data(session, s->id, s.get());
  c->streams_.emplace(s->id, std::move(s));
  c->UpdateBusyLocked();
  return 0;
}

int Conn2::OnHeader(nghttp2_session* session, const nghttp2_frame* frame, const uint8_t* name,
                    size_t namelen, const uint8_t* value, size_t valuelen, uint8_t, void*) {
  Stream* s = Find(session, frame->hd.stream_id);
  if (!s || s->dispatched) return 0;  // trailers are not kept
  s->header_bytes += namelen + valuelen;
  if (s->header_bytes > kMaxHeaderBytes) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  std::string_view n(reinterpret_cast<const char*>(name), namelen);
  std::string_view v(reinterpret_cast<const char*>(value), valuelen);
  Request& r = s->req;
  if (n == ":method") {
    r.Method = v;
  } else if (n == ":path") {
    r.RequestURI = v;
  } else if (n == ":authority") {
    r.Host = v;
  } else if (n.starts_with(':')) {
  } else if (n == "host") {
    if (r.Host.empty()) r.Host = v;
  } else if (n == "cookie") {
    // HTTP/2 may split the cookies into several fields; HTTP/1.1 has them in one.
    if (!s->cookies.empty()) s->cookies += "; ";
    s->cookies += v;
  } else {
    r.Header.Add(n, v);
  }
  return 0;
}

int Conn2::OnFrameRecv(nghttp2_session* session, const nghttp2_frame* frame, void* self) {
  auto* c = static_cast<Conn2*>(self);
  if (frame->hd.type == NGHTTP2_RST_STREAM && ++c->peer_resets_ > c->completed_ + kResetAllowance) {
    c->CalmDownLocked("streams reset faster than they finish");
  }
  if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
  Stream* s = Find(session, frame->hd.stream_id);
  if (!s) return 0;
  if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) {
    s->in_end = true;
    s->cv.NotifyAll();
  }
  if (frame->hd.type == NGHTTP2_HEADERS && !s->dispatched) {
    s->dispatched = true;
    c->Dispatch(c->streams_.at(s->id));
  }
  return 0;
}

int Conn2::OnDataChunk(nghttp2_session* session, uint8_t, int32_t id, const uint8_t* data,
                       size_t len, void* self) {
  Stream* s = Find(session, id);
  if (!s || s->discard) {
    nghttp2_session_consume(session, id, len);
    return 0;
  }
  // Large bodies gather in large pieces; a small one costs only its size.
  auto* c = static_cast<Conn2*>(self);
  std::string* piece = s->in.empty() ? nullptr : &s->in.back();
  if (!piece || piece->capacity() - piece->size() < len) {
    piece = &s->in.emplace_back();
    if (s->received < kBodyPieceSize || len > kBodyPieceSize) {
      piece->reserve(len);
    } else if (!c->spares_.empty()) {
      *piece = std::move(c->spares_.back());
      c->spares_.pop_back();
    } else {
      piece->reserve(kBodyPieceSize);
    }
  }
  piece->append(reinterpret_cast<const char*>(data), len);
  s->in_bytes += len;
  s->received += len;
  // Readers are woken once per batch of reads, not once per frame.
  if (c->fed_.empty() || c->fed_.back().get() != s) c->fed_.push_back(c->streams_.at(id));
  return 0;
}

int Conn2::OnStreamClose(nghttp2_session* session, int32_t id, uint32_t code, void* self) {
  auto* c = static_cast<Conn2*>(self);
  auto it = c->streams_.find(id);
  if (it == c->streams_.end()) return 0;
  Stream& s = *it->second;
  s.closed = true;
  if (s.out_end && code == NGHTTP2_NO_ERROR) ++c->completed_;
  if (!s.out_end || code != NGHTTP2_NO_ERROR) {
    s.broken = true;
    if (s.cancel) c->cancels_.push_back(s.cancel);
  }
  // What the handler will not read any more no longer holds the connection's window.
  if (s.InAvail() > 0) nghttp2_session_consume_connection(session, s.InAvail());
  s.DropBody();
  s.cv.NotifyAll();
  c->streams_.erase(it);
  c->UpdateBusyLocked();
  return 0;
}

int Conn2::OnInvalidFrame(nghttp2_session* session, const nghttp2_frame* frame, int error,
                          void* self) {
  // A stream beyond the advertised limit: nghttp2 ends the connection (PROTOCOL_ERROR) right
  // after this; the GOAWAY submitted first is the one sent.
  auto* c = static_cast<Conn2*>(self);
  if (frame->hd.type == NGHTTP2_HEADERS && error == NGHTTP2_ERR_PROTO &&
      c->streams_.size() >= kMaxConcurrentStreams) {
    c->CalmDownLocked("more streams than allowed");
  }
  (void)session;
  return 0;
}

int Conn2::OnFrameSend(nghttp2_session* session, const nghttp2_frame* frame, void*) {
  if (!(frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) return 0;
  if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
  Stream* s = Find(session, frame->hd.stream_id);
  // The answer is complete while the client still sends: it may stop.
  if (s && !s->in_end) {
    nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, s->id, NGHTTP2_NO_ERROR);
  }
  return 0;
}

ssize_t Conn2::ReadAnswer(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags,
                          nghttp2_data_source* source, void*) {
  auto* s = static_cast<Stream*>(source->ptr);
  s->progress = Clock::now();
  size_t avail = s->OutAvail();
  if (avail == 0) {
    if (s->out_end) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      return 0;
    }
    s->deferred = true;
    return NGHTTP2_ERR_DEFERRED;
  }
  size_t n = std::min(length, avail);
  std::memcpy(buf, s->out.data() + s->out_off, n);
  s->out_off += n;
  if (s->out_off == s->out.size()) {
    s->out.clear();
    s->out_off = 0;
    if (s->out_end) *flags |= NGHTTP2_DATA_FLAG_EOF;
  } else if (s->out_off >= kStreamBufferSize) {
    s->out.erase(0, s->out_off);
    s->out_off = 0;
  }
  if (avail > kStreamBufferSize / 2 && s->OutAvail() <= kStreamBufferSize / 2) s->cv.NotifyAll();
  return static_cast<ssize_t>(n);
}

// --- streams ---

void Conn2::Dispatch(const std::shared_ptr<Stream>& s) {
  Request& r = s->req;
  r.Proto = "HTTP/2.0";
  r.ProtoMajor = 2;
  r.ProtoMinor = 0;
  r.RemoteAddr = conn_.RemoteAddr();
  r.TLS = conn_.TLS();
  if (!s->cookies.empty()) r.Header.Set("Cookie", s->cookies);
  r.ContentLength = s->in_end ? 0 : -1;
  std::string length = r.Header.Get("Content-Length");
  if (!length.empty()) {
    int64_t n = 0;
    auto res = std::from_chars(length.data(), length.data() + length.size(), n);
    if (res.ec == std::errc() && res.ptr == length.data() + length.size()) r.ContentLength = n;
  }
  s->expect_continue = !s->in_end && EqualFold(r.Header.Get("Expect"), "100-continue");
  s->head_request = r.Method == "HEAD";
  auto url = ParseRequestURI(r.RequestURI);
  if (url) r.URL = std::move(*url);
  if (running_ >= kMaxRunning) CalmDownLocked("too many handlers running");
  if (calm_) return;
  ++running_;
  UpdateBusyLocked();
  s->bad_url = !url;
  starts_.push_back(s);
}

void Conn2::Serve(const std::shared_ptr<Stream>& s) {
  if (s->bad_url) {
    std::lock_guard lock(mu_);
    WriteHeaderLocked(*s, StatusBadRequest);
  } else {
    Run(s);
  }
  EndStream(s);
}

void Conn2::Run(const std::shared_ptr<Stream>& s) {
  Request& r = s->req;
  auto [ctx, cancel] = context::WithCancel(context::Background());
  r.SetContext(ctx);
  bool broken;
  {
    std::lock_guard lock(mu_);
    s->cancel = cancel;
    broken = s->broken;
  }
  if (broken) cancel();
  r.Body = std::make_shared<BodyReader2>(*this, *s);
  Writer2 w(*this, *s);
  try {
    handler_(w, r);
  } catch (const std::exception& e) {
    owner_.LogError(fmt::Sprintf("http: panic serving %s: %s", r.RemoteAddr, e.what()));
    std::lock_guard lock(mu_);
    if (!s->header_sent) WriteHeaderLocked(*s, StatusInternalServerError);
  } catch (...) {
    owner_.LogError(fmt::Sprintf("http: panic serving %s: unknown exception", r.RemoteAddr));
  }
}

void Conn2::EndStream(const std::shared_ptr<Stream>& s) {
  context::CancelFunc cancel;
  {
    std::lock_guard lock(mu_);
    if (!s->header_sent) WriteHeaderLocked(*s, StatusOK);
    s->out_end = true;
    if (s->deferred && !s->closed) {
      s->deferred = false;
      nghttp2_session_resume_data(session_, s->id);
    }
    // The rest of the body is dropped; its bytes no longer hold the windows.
    s->discard = true;
    if (s->InAvail() > 0 && !s->closed) nghttp2_session_consume(session_, s->id, s->InAvail());
    s->DropBody();
    cancel = std::move(s->cancel);
    s->cancel = nullptr;
    --running_;
    UpdateBusyLocked();
  }
  if (cancel) cancel();
  owner_.ExchangeEnded();
  Kick();
  MaybeFinish();
}

errors::Result<size_t> Conn2::ReadBody(Stream& s, char* buf, size_t n) {
  if (n == 0) return 0;
  std::unique_lock lock(mu_);
  if (s.expect_continue) {
    s.expect_continue = false;
    if (!s.header_sent && !s.closed) {
      std::string status = ":status", code = "100";
      nghttp2_nv nv = Field(status, code);
      nghttp2_submit_headers(session_, NGHTTP2_FLAG_NONE, s.id, nullptr, &nv, 1, nullptr);
      lock.unlock();
      Kick();
      lock.lock();
    }
  }
  auto arrived = [&] { return s.InAvail() > 0 || s.in_end || s.closed || dead_; };
  if (!s.cv.WaitUntil(lock, Clock::now() + owner_.ProgressTimeout(), arrived)) {
    ResetStalledLocked(s);
    lock.unlock();
    Kick();
    lock.lock();
    return std::unexpected(Broken(lock, s, fmt::Errorf("read request body: %w", ErrNoProgress)));
  }
  if (s.InAvail() == 0) {
    if (s.in_end) return 0;
    return std::unexpected(Broken(lock, s, ErrUnexpectedEOF));
  }
  size_t k = s.TakeBody(buf, n, spares_);
  nghttp2_session_consume(session_, s.id, k);
  bool send = nghttp2_session_want_write(session_);
  lock.unlock();
  if (send) Kick();  // a window update is due
  return k;
}

void Conn2::WriteHeaderLocked(Stream& s, int code) {
  if (s.header_sent) return;
  if (code < 100 || code > 999) code = StatusInternalServerError;
  if (code < 200) return;  // informational answers are the server's own business
  s.header_sent = true;
  s.body_allowed = code != StatusNoContent && code != StatusNotModified;
  std::vector<std::pair<std::string, std::string>> fields;
  fields.emplace_back(":status", std::to_string(code));
  bool has_date = false;
  for (const auto& [key, values] : s.header) {
    if (ConnectionSpecific(key)) continue;
    if (key == "Content-Length") {
      if (!s.body_allowed || values.empty()) continue;
      const std::string& v = values.front();
      auto res = std::from_chars(v.data(), v.data() + v.size(), s.declared);
      if (res.ec != std::errc() || res.ptr != v.data() + v.size()) continue;
      s.has_length = true;
    }
    has_date |= key == "Date";
    std::string name = Lower(key);
    for (const auto& v : values) {
      std::string value = v;
      std::replace_if(
          value.begin(), value.end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
      fields.emplace_back(name, std::move(value));
    }
  }
  if (!has_date) fields.emplace_back("date", FormatTime(std::chrono::system_clock::now()));
  std::vector<nghttp2_nv> nva;
  nva.reserve(fields.size());
  for (const auto& [name, value] : fields) nva.push_back(Field(name, value));
  nghttp2_data_provider provider{};
  provider.source.ptr = &s;
  provider.read_callback = &Conn2::ReadAnswer;
  bool body = s.body_allowed && !s.head_request;
  s.out_end = !body;  // a header-only answer is complete once its header is out
  if (!s.closed && !dead_) {
    nghttp2_submit_response(session_, s.id, nva.data(), nva.size(), body ? &provider : nullptr);
  }
}

void Conn2::WriteHeader(Stream& s, int code) {
  {
    std::lock_guard lock(mu_);
    WriteHeaderLocked(s, code);
  }
  Kick();
}

errors::Result<size_t> Conn2::Write(Stream& s, std::string_view data) {
  std::unique_lock lock(mu_);
  bool kick = !s.header_sent;
  WriteHeaderLocked(s, StatusOK);
  if (s.broken || dead_) return std::unexpected(Broken(lock, s, ErrConnectionClosed));
  if (!s.body_allowed) return std::unexpected(ErrBodyNotAllowed);
  if (s.has_length && s.written + data.size() > s.declared) {
    return std::unexpected(ErrContentLength);
  }
  s.written += data.size();
  if (s.head_request || data.empty()) {
    lock.unlock();
    if (kick) Kick();
    return data.size();
  }
  // In parts that fit the stream's buffer; a full buffer is refilled once half of it went out.
  for (size_t done = 0; done < data.size();) {
    if (!WaitForRoom(lock, s)) {
      ResetStalledLocked(s);
      lock.unlock();
      Kick();
      lock.lock();
      return std::unexpected(Broken(lock, s, ErrNoProgress));
    }
    if (s.broken || dead_) return std::unexpected(Broken(lock, s, ErrConnectionClosed));
    size_t n = std::min(data.size() - done, kStreamBufferSize - s.OutAvail());
    s.out.append(data.substr(done, n));
    done += n;
    if (s.deferred) {
      s.deferred = false;
      nghttp2_session_resume_data(session_, s.id);
      kick = true;
    }
    if (kick) {
      lock.unlock();
      Kick();
      lock.lock();
      kick = false;
    }
  }
  return data.size();
}

bool Conn2::WaitForRoom(std::unique_lock<std::mutex>& lock, Stream& s) {
  auto room = [&] { return s.OutAvail() <= kStreamBufferSize / 2 || s.broken || dead_; };
  // Stalled once no byte went out for the limit, counted from the start of this wait at the
  // earliest (a handler that wrote nothing for a while has not stalled).
  Clock::time_point since = Clock::now();
  while (!room()) {
    Clock::time_point deadline = std::max(since, s.progress) + owner_.ProgressTimeout();
    if (Clock::now() >= deadline) return false;
    s.cv.WaitUntil(lock, deadline, room);
  }
  return true;
}

errors::Error Conn2::Flush(Stream& s) {
  std::unique_lock lock(mu_);
  WriteHeaderLocked(s, StatusOK);
  if (s.broken || dead_) return Broken(lock, s, ErrConnectionClosed);
  lock.unlock();
  Kick();
  return {};
}

errors::Error Conn2::Broken(std::unique_lock<std::mutex>& lock, Stream& s, errors::Error err) {
  context::CancelFunc cancel = s.cancel;
  lock.unlock();
  if (cancel) cancel();
  return err;
}

}  // namespace

std::shared_ptr<H2Conn> NewH2Conn(Conn& conn, asio::io_context& io, ConnOwner& owner,
                                  const Handler& handler, H2Hooks hooks,
                                  std::shared_ptr<void> keep) {
  return std::make_shared<Conn2>(conn, io, owner, handler, std::move(hooks), std::move(keep));
}

}  // namespace http::detail
