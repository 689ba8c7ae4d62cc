#include "platform/http/server.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

#include "platform/fmt/fmt.h"
#include "platform/http/conn.h"
#include "platform/http/conn_tracker.h"
#include "platform/http/fiber.h"
#include "platform/http/h2_conn.h"
#include "platform/http/io_pool.h"
#include "platform/http/peer_watcher.h"
#include "platform/http/server_conn.h"
#include "platform/http/status.h"
#include "platform/strconv/strconv.h"

namespace http {

const errors::Error ErrServerClosed = errors::New("http: Server closed");

std::chrono::milliseconds DefaultProgressTimeout() {
  constexpr std::chrono::milliseconds kDefault = std::chrono::seconds(60);
  const char* text = std::getenv("KIVO_TEST_PROGRESS_TIMEOUT");
  if (text == nullptr || *text == '\0') return kDefault;
  auto [d, err] = strconv::ParseDuration(text);
  if (err || d <= std::chrono::nanoseconds::zero()) return kDefault;
  return std::max(std::chrono::duration_cast<std::chrono::milliseconds>(d),
                  std::chrono::milliseconds(1));
}

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// A connection that closes after refusing a request or leaving a body unread keeps reading
// (and discarding) for this long or this much, so that the answer is not lost to a reset.
constexpr auto kLingerTime = std::chrono::seconds(2);
constexpr size_t kLingerBytes = 1 << 20;
// Bytes taken from the socket at once while a header is read.
constexpr size_t kHeaderReadSize = 16 * 1024;
// An idle connection's next read takes at least this much room in its buffer (most headers
// fit; a longer one takes more reads).
constexpr size_t kIdleReadSize = 2 * 1024;
// Descriptors held open to be freed when the process has none left.
constexpr size_t kReserveDescriptors = 4;
// Threads the server runs at most; the fibers of every exchange share them.
constexpr size_t kMaxThreads = 64;
// Refusals for want of memory are logged at most this often.
constexpr auto kRefusalLogPeriod = std::chrono::seconds(1);

std::string FormatEndpoint(const tcp::endpoint& ep) {
  std::string host = ep.address().to_string();
  if (ep.address().is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(ep.port());
}

// Splits "host:port", "[v6]:port" and ":port".
errors::Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view addr) {
  size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) {
    return std::unexpected(fmt::Errorf("address %s: missing port in address", addr));
  }
  std::string_view host = addr.substr(0, colon);
  if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
  return std::pair{std::string(host), std::string(addr.substr(colon + 1))};
}

int64_t Ticks(Clock::time_point t) { return t.time_since_epoch().count(); }

}  // namespace

struct Server::Impl : detail::ConnOwner {
  class Session;

  Impl(std::string a, Handler h, ServerOptions o)
      : addr(std::move(a)),
        handler(std::move(h)),
        options(std::move(o)),
        pool(io, std::max(2u, std::thread::hardware_concurrency()), kMaxThreads,
             [this](const std::string& line) { LogError(line); }),
        accept_strand(asio::make_strand(io)),
        accept_timer(accept_strand),
        sweep_timer(io) {
    if (!options.ErrorLog) {
      options.ErrorLog = [](const std::string& line) {
        std::fprintf(stderr, "%s\n", line.c_str());
      };
    }
    TakeReserve();
  }
  ~Impl() override { ReleaseReserve(); }

  std::string addr;
  Handler handler;
  ServerOptions options;
  asio::io_context io;
  detail::IoPool pool;
  asio::strand<asio::io_context::executor_type> accept_strand;
  std::optional<tcp::acceptor> acceptor;
  asio::steady_timer accept_timer;
  asio::steady_timer sweep_timer;
  std::chrono::milliseconds accept_backoff{0};
  std::vector<int> reserve_fds;
  std::string bound_addr;
  int bound_port = 0;

  std::mutex mu;
  std::condition_variable changed;
  std::atomic<bool> closing{false};  // set under mu; read without it for every request
  bool accepting = false;
  uint64_t next_id = 0;
  std::unordered_map<uint64_t, std::shared_ptr<Session>> sessions;
  detail::PeerWatcher watcher;
  std::atomic<int64_t> last_refusal_log{0};

  bool ShuttingDown() override { return closing.load(); }
  void LogError(const std::string& line) override { options.ErrorLog(line); }
  std::chrono::milliseconds ProgressTimeout() override { return options.ProgressTimeout; }
  void ExchangeEnded() override { pool.NoteExchangeEnded(); }
  bool StartExchange(std::function<void()> fn) override {
    return StartExchange(std::move(fn), detail::FiberStart::kQueued);
  }
  bool StartExchange(std::function<void()> fn, detail::FiberStart start) {
    if (detail::StartFiber(io, std::move(fn), start)) return true;
    int64_t now = Ticks(Clock::now());
    int64_t last = last_refusal_log.load();
    if (now - last >= std::chrono::duration_cast<Clock::duration>(kRefusalLogPeriod).count() &&
        last_refusal_log.compare_exchange_strong(last, now)) {
      LogError("http: no memory for a new exchange: answered 503");
    }
    return false;
  }

  errors::Error Listen();
  errors::Error Serve();
  void Accept();
  // On the accept strand: when the server is closing, closes the acceptor, ends Serve's wait
  // and returns true.
  bool StoppedAccepting();
  void OnAccept(const boost::system::error_code& ec, tcp::socket socket);
  // The spare descriptors held for when none is left.
  void TakeReserve();
  void ReleaseReserve();
  // Accepts one waiting client and answers it 503 at once.
  void RefuseOne();
  void StartConnection(tcp::socket socket);
  void Remove(Session& s);
  void Sweep();
  // REQUIRES: mu held. Stops accepting.
  void StopAcceptingLocked();
  // REQUIRES: mu held. Closes the connections that wait between requests.
  void CloseIdleLocked();
};

// The I/O side of one connection: waits for request bytes without a thread, parses the header,
// then runs the exchange on a fiber; between requests it belongs to no thread. A TLS connection
// that negotiated "h2" is handed to an H2Conn after its first bytes. Deadlines are kept by the
// server's sweep.
class Server::Impl::Session : public std::enable_shared_from_this<Session> {
 public:
  enum class State { kIdle, kHeader, kExchange, kLinger, kDone };

  Session(Impl& srv, uint64_t id, std::unique_ptr<detail::Conn> conn)
      : srv_(srv),
        id_(id),
        conn_(std::move(conn)),
        tracker_(std::make_shared<detail::ConnTracker>(id, *conn_)),
        http_(*conn_, *tracker_, srv, srv.handler) {
    // A new connection owes its first header at once: a client that opens connections (or
    // starts TLS handshakes) and sends nothing holds them only as long as a slow header.
    SetState(State::kHeader, srv.options.HeaderTimeout);
  }

  uint64_t id() const { return id_; }
  detail::Conn& conn() { return *conn_; }
  const std::shared_ptr<detail::ConnTracker>& tracker() const { return tracker_; }
  // The HTTP/2 side once the connection speaks it. REQUIRES: srv.mu held.
  detail::H2Conn* h2() const { return h2_.get(); }
  std::shared_ptr<detail::H2Conn> TakeH2() { return std::move(h2_); }
  State state() const { return state_.load(std::memory_order_acquire); }
  bool Expired(int64_t now) const {
    State s = state();
    return (s == State::kIdle || s == State::kHeader || s == State::kLinger) &&
           deadline_.load(std::memory_order_relaxed) < now;
  }

  void Start() { OnReadable({}); }

 private:
  enum class Next { kWait, kServe, kFinish, kLinger, kRefuse, kH2 };

  void SetState(State s, std::chrono::milliseconds limit) {
    deadline_.store(Ticks(Clock::now() + limit), std::memory_order_relaxed);
    state_.store(s, std::memory_order_release);
  }

  // Waits for the next bytes: a header's into the connection's own buffer once the protocol is
  // known, a lingering connection's to be discarded.
  void Wait() {
    if (!protocol_known_ || state() == State::kLinger) {
      return conn_->AsyncWaitReadable(
          [self = shared_from_this()](const boost::system::error_code& ec) {
            self->OnReadable(ec);
          });
    }
    conn_->AsyncReadSome(http_.ReadSpace(kIdleReadSize),
                         [self = shared_from_this()](const boost::system::error_code& ec,
                                                     size_t n) { self->OnHeaderBytes(ec, n); });
  }

  void OnHeaderBytes(const boost::system::error_code& ec, size_t n) {
    Guarded([&] {
      if (ec) return Finish();
      http_.CommitRead(n);
      NoteHeaderBegun();
      Proceed(ParsedHeader(http_.ParseHeader()));
    });
  }

  void OnReadable(const boost::system::error_code& ec) {
    Guarded([&] {
      if (ec) return Finish();
      if (state() == State::kLinger) return Linger();
      Proceed(ReadHeader());
    });
  }

  // Runs an I/O completion's step; a failure closes the connection.
  template <class Step>
  void Guarded(Step step) {
    try {
      step();
    } catch (const std::exception& e) {
      srv_.LogError(fmt::Sprintf("http: closing connection %s: %s", conn_->RemoteAddr(), e.what()));
      Finish();
    }
  }

  // Goes on from what reading the header came to.
  void Proceed(Next next) {
    if (next == Next::kWait) return Wait();
    if (next == Next::kH2) return;
    if (next == Next::kRefuse) return Refuse(http_.RefusalAnswer());
    if (next == Next::kFinish) return Finish();
    Dispatch();
  }

  // The first bytes of a header end the idle time and start the header's.
  void NoteHeaderBegun() {
    if (state() == State::kIdle) SetState(State::kHeader, srv_.options.HeaderTimeout);
  }

  // What a parse of the bytes read so far leads to: kWait for more.
  static Next ParsedHeader(detail::Http1Conn::HeaderState hs) {
    switch (hs) {
      case detail::Http1Conn::HeaderState::kNeedMore:
        return Next::kWait;
      case detail::Http1Conn::HeaderState::kRefused:
        return Next::kRefuse;
      case detail::Http1Conn::HeaderState::kComplete:
        break;
    }
    return Next::kServe;
  }

  // Reads header bytes while they come: kServe once the header is complete.
  Next ReadHeader() {
    // Made on a thread's first use: an array would sit in the static TLS block that every new
    // thread of the process clears, task groups' threads included.
    thread_local std::unique_ptr<char[]> scratch(new char[kHeaderReadSize]);
    for (;;) {
      boost::system::error_code ec;
      size_t n = conn_->TryRead(scratch.get(), kHeaderReadSize, ec);
      if (ec == asio::error::would_block) return Next::kWait;
      if (ec) return Next::kFinish;
      if (!protocol_known_) {
        protocol_known_ = true;
        auto tls = conn_->TLS();
        if (tls && tls->NegotiatedProtocol == "h2") {
          StartH2(std::string_view(scratch.get(), n));
          return Next::kH2;
        }
      }
      NoteHeaderBegun();
      http_.Feed(std::string_view(scratch.get(), n));
      if (Next next = ParsedHeader(http_.ParseHeader()); next != Next::kWait) return next;
    }
  }

  void Dispatch() {
    // Called from I/O completions, which hold no lock: the exchange starts on this thread.
    if (!srv_.StartExchange([self = shared_from_this()] { self->Serve(); },
                            detail::FiberStart::kNow)) {
      Refuse(detail::PlainAnswer(StatusServiceUnavailable));
    }
  }

  // On the exchange's fiber.
  void Serve() {
    Next next = Next::kFinish;
    try {
      next = RunExchanges();
    } catch (const std::exception& e) {
      srv_.LogError(fmt::Sprintf("http: closing connection %s: %s", conn_->RemoteAddr(), e.what()));
    } catch (...) {
      srv_.LogError(
          fmt::Sprintf("http: closing connection %s: unknown exception", conn_->RemoteAddr()));
    }
    switch (next) {
      case Next::kWait:
        return Wait();
      case Next::kServe:  // not returned by RunExchanges
      case Next::kH2:     // decided before the first exchange
      case Next::kFinish:
        return Finish();
      case Next::kLinger:
        return StartLinger();
      case Next::kRefuse:
        return Refuse(http_.RefusalAnswer());
    }
  }

  // Serves requests while the next one is already there.
  Next RunExchanges() {
    using After = detail::Http1Conn::After;
    using HeaderState = detail::Http1Conn::HeaderState;
    for (;;) {
      state_.store(State::kExchange, std::memory_order_release);
      After after = http_.ServeOne();
      if (after == After::kClose) return Next::kFinish;
      if (after == After::kLingerClose) return Next::kLinger;
      SetState(State::kIdle, srv_.options.IdleTimeout);
      if (srv_.ShuttingDown()) return Next::kFinish;
      HeaderState hs = http_.ParseHeader();
      if (hs == HeaderState::kNeedMore && !http_.HasBuffered() && !conn_->MayHoldReadBytes()) {
        // Straight to the wait, which ends at once when the next request is already there: a
        // read first would mostly cost a system call that finds nothing.
        http_.ReleaseMemory();
        return Next::kWait;
      }
      if (hs == HeaderState::kNeedMore) {
        if (http_.HasBuffered()) SetState(State::kHeader, srv_.options.HeaderTimeout);
        Next next = ReadHeader();
        if (next != Next::kServe) {
          if (next == Next::kWait) http_.ReleaseMemory();
          return next;
        }
        hs = HeaderState::kComplete;
      }
      if (hs == HeaderState::kRefused) return Next::kRefuse;
    }
  }

  void Refuse(const std::string& answer) {
    conn_->TryWrite(answer);
    StartLinger();
  }

  void StartLinger() {
    conn_->CloseWrite();
    lingered_ = 0;
    SetState(State::kLinger, kLingerTime);
    Wait();
  }

  void Linger() {
    constexpr size_t kLingerReadSize = 64 * 1024;
    thread_local std::unique_ptr<char[]> scratch(new char[kLingerReadSize]);  // as above
    for (;;) {
      boost::system::error_code ec;
      size_t n = conn_->TryRead(scratch.get(), kLingerReadSize, ec);
      if (ec == asio::error::would_block) return Wait();
      lingered_ += n;
      if (ec || lingered_ > kLingerBytes) return Finish();
    }
  }

  void StartH2(std::string_view first) {
    detail::H2Hooks hooks;
    hooks.busy = [this](bool busy) {
      if (busy) {
        state_.store(State::kExchange, std::memory_order_release);
      } else {
        SetState(State::kIdle, srv_.options.IdleTimeout);
      }
    };
    hooks.done = [this] { Finish(); };
    auto h2 = detail::NewH2Conn(*conn_, srv_.io, srv_, srv_.handler, std::move(hooks),
                                shared_from_this());
    bool closing;
    {
      std::lock_guard lock(srv_.mu);
      h2_ = h2;
      closing = srv_.closing;
    }
    h2->Start(first);
    if (closing) h2->Shutdown();
  }

  void Finish() {
    state_.store(State::kDone, std::memory_order_release);
    srv_.Remove(*this);
  }

  Impl& srv_;
  const uint64_t id_;
  std::unique_ptr<detail::Conn> conn_;
  std::shared_ptr<detail::ConnTracker> tracker_;
  detail::Http1Conn http_;
  bool protocol_known_ = false;
  // Holds this session while set; Remove drops it.
  std::shared_ptr<detail::H2Conn> h2_;
  std::atomic<State> state_{State::kIdle};
  std::atomic<int64_t> deadline_{0};
  size_t lingered_ = 0;
};

errors::Error Server::Impl::Listen() {
  auto hp = SplitHostPort(addr);
  if (!hp) return hp.error();
  auto& [host, port] = *hp;
  boost::system::error_code ec;
  std::vector<tcp::endpoint> candidates;
  if (host.empty()) {
    candidates = {tcp::endpoint(asio::ip::address_v6::any(), 0),
                  tcp::endpoint(asio::ip::address_v4::any(), 0)};
    int port_number = 0;
    auto res = std::from_chars(port.data(), port.data() + port.size(), port_number);
    if (res.ec != std::errc() || port_number < 0 || port_number > 65535) {
      return fmt::Errorf("listen tcp %s: invalid port %q", addr, port);
    }
    for (auto& ep : candidates) ep.port(static_cast<uint16_t>(port_number));
  } else {
    tcp::resolver resolver(io);
    auto results = resolver.resolve(host, port, ec);
    if (ec) return fmt::Errorf("listen tcp %s: %s", addr, ec.message());
    for (const auto& entry : results) {
      if (entry.endpoint().address().is_v4()) candidates.push_back(entry.endpoint());
    }
    for (const auto& entry : results) {
      if (entry.endpoint().address().is_v6()) candidates.push_back(entry.endpoint());
    }
  }
  for (const auto& ep : candidates) {
    tcp::acceptor a(accept_strand);
    a.open(ep.protocol(), ec);
    if (ec) continue;
    a.set_option(asio::socket_base::reuse_address(true), ec);
    if (ep.address().is_v6() && ep.address().is_unspecified())
      a.set_option(asio::ip::v6_only(false), ec);
    a.bind(ep, ec);
    if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      if (ec == asio::error::address_family_not_supported) continue;
      return fmt::Errorf("listen tcp %s: %s", addr, ec.message());
    }
    auto local = a.local_endpoint(ec);
    std::lock_guard lock(mu);
    if (closing) return ErrServerClosed;
    acceptor.emplace(std::move(a));
    bound_port = local.port();
    bound_addr = FormatEndpoint(local);
    return {};
  }
  return fmt::Errorf("listen tcp %s: %s", addr, ec ? ec.message() : std::string("no address"));
}

void Server::Impl::StopAcceptingLocked() {
  closing = true;
  if (!acceptor) return;
  if (accepting) {
    // The pending accept ends with an error on the acceptor's strand, which closes it.
    asio::post(accept_strand, [this] {
      boost::system::error_code ec;
      if (acceptor) acceptor->cancel(ec);
      accept_timer.cancel();
    });
  } else {
    boost::system::error_code ec;
    acceptor->close(ec);
    acceptor.reset();
  }
}

void Server::Impl::CloseIdleLocked() {
  for (auto& [id, s] : sessions) {
    if (s->h2()) {
      s->h2()->Shutdown();
    } else if (s->state() != Session::State::kExchange) {
      s->conn().Abort();
    }
  }
}

errors::Error Server::Impl::Serve() {
  {
    std::lock_guard lock(mu);
    if (closing) return ErrServerClosed;
    if (!acceptor) return errors::New("http: Serve called before Listen");
    if (accepting) return errors::New("http: server is already serving");
    if (!pool.Start()) return errors::New("http: cannot start the server's threads");
    accepting = true;
    // Posted under the lock: a StopAcceptingLocked that follows posts its cancel after the
    // first accept, so a close right after start-up cannot leave the accept pending for good.
    asio::post(accept_strand, [this] { Accept(); });
  }
  Sweep();
  std::unique_lock lock(mu);
  changed.wait(lock, [&] { return !accepting; });
  return ErrServerClosed;
}

bool Server::Impl::StoppedAccepting() {
  std::lock_guard lock(mu);
  if (!closing) return false;
  boost::system::error_code ignored;
  acceptor->close(ignored);
  acceptor.reset();
  accepting = false;
  changed.notify_all();
  return true;
}

void Server::Impl::Accept() {
  // A close during an accept back-off cancelled the timer, not an accept: without this check
  // the next accept would wait for a client forever.
  if (StoppedAccepting()) return;
  acceptor->async_accept(io, [this](const boost::system::error_code& ec, tcp::socket socket) {
    OnAccept(ec, std::move(socket));
  });
}

void Server::Impl::OnAccept(const boost::system::error_code& ec, tcp::socket socket) {
  if (StoppedAccepting()) return;
  if (ec) {
    // Out of descriptors, the spare ones make room for the log line (which may open a file)
    // and for telling one waiting client so.
    bool no_descriptors = ec == asio::error::no_descriptors;
    if (no_descriptors) ReleaseReserve();
    if (accept_backoff.count() == 0) {
      LogError(fmt::Sprintf("http: accept error: %s; retrying", ec.message()));
    }
    if (no_descriptors) {
      RefuseOne();
      TakeReserve();
    }
    accept_backoff = std::clamp(accept_backoff * 2, std::chrono::milliseconds(5),
                                std::chrono::milliseconds(1000));
    accept_timer.expires_after(accept_backoff);
    accept_timer.async_wait([this](const boost::system::error_code&) { Accept(); });
    return;
  }
  accept_backoff = std::chrono::milliseconds(0);
  Accept();
  try {
    StartConnection(std::move(socket));
  } catch (const std::exception& e) {
    LogError(fmt::Sprintf("http: cannot serve a new connection: %s", e.what()));
  }
}

void Server::Impl::TakeReserve() {
  while (reserve_fds.size() < kReserveDescriptors) {
    int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    reserve_fds.push_back(fd);
  }
}

void Server::Impl::ReleaseReserve() {
  for (int fd : reserve_fds) ::close(fd);
  reserve_fds.clear();
}

void Server::Impl::RefuseOne() {
  int fd = ::accept4(acceptor->native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (fd < 0) return;
  std::string answer = detail::PlainAnswer(StatusServiceUnavailable);
  (void)!::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
  ::shutdown(fd, SHUT_WR);
  ::close(fd);
}

void Server::Impl::StartConnection(tcp::socket socket) {
  boost::system::error_code ec;
  socket.set_option(tcp::no_delay(true), ec);
  std::shared_ptr<Session> session;
  {
    std::lock_guard lock(mu);
    if (closing) return;
    std::unique_ptr<detail::Conn> conn =
        options.TLS
            ? detail::NewTLSConn(std::move(socket), options.TLS.get(), options.ProgressTimeout)
            : detail::NewPlainConn(std::move(socket), options.ProgressTimeout);
    session = std::make_shared<Session>(*this, next_id++, std::move(conn));
    sessions.emplace(session->id(), session);
  }
  watcher.Add(session->conn().NativeHandle(), session->tracker());
  // Off the acceptor's strand: reading the first header (a TLS handshake) takes time.
  asio::post(io, [session] { session->Start(); });
}

void Server::Impl::Remove(Session& s) {
  watcher.Remove(s.conn().NativeHandle(), s.id());
  // Released after the lock: the last references may be these.
  std::shared_ptr<Session> gone;
  std::shared_ptr<detail::H2Conn> h2;
  std::lock_guard lock(mu);
  if (auto it = sessions.find(s.id()); it != sessions.end()) {
    gone = std::move(it->second);
    sessions.erase(it);
  }
  h2 = s.TakeH2();
  changed.notify_all();
}

void Server::Impl::Sweep() {
  {
    int64_t now = Ticks(Clock::now());
    std::lock_guard lock(mu);
    for (auto& [id, s] : sessions) {
      if (s->Expired(now)) s->conn().Abort();
    }
  }
  auto period =
      std::min({options.HeaderTimeout, options.IdleTimeout, std::chrono::milliseconds(4000)}) / 4;
  sweep_timer.expires_after(std::max(period, std::chrono::milliseconds(10)));
  sweep_timer.async_wait([this](const boost::system::error_code& ec) {
    if (!ec) Sweep();
  });
}

Server::Server(std::string addr, Handler handler, ServerOptions options)
    : impl_(std::make_unique<Impl>(std::move(addr), std::move(handler), std::move(options))) {}

Server::~Server() {
  Close();
  {
    std::unique_lock lock(impl_->mu);
    impl_->changed.wait(lock, [&] { return impl_->sessions.empty() && !impl_->accepting; });
  }
  impl_->pool.Stop();
}

errors::Error Server::Listen() { return impl_->Listen(); }
errors::Error Server::Serve() { return impl_->Serve(); }

errors::Error Server::ListenAndServe() {
  if (auto err = Listen()) return err;
  return Serve();
}

std::string Server::Addr() const {
  std::lock_guard lock(impl_->mu);
  return impl_->bound_addr.empty() ? impl_->addr : impl_->bound_addr;
}

int Server::Port() const {
  std::lock_guard lock(impl_->mu);
  return impl_->bound_port;
}

errors::Error Server::Shutdown(const context::Context& ctx) {
  // Wakes the wait below when ctx ends.
  auto registration = ctx.OnDone([this] {
    std::lock_guard inner(impl_->mu);
    impl_->changed.notify_all();
  });
  std::unique_lock lock(impl_->mu);
  impl_->StopAcceptingLocked();
  impl_->CloseIdleLocked();
  impl_->changed.wait(lock, [&] { return impl_->sessions.empty() || ctx.Done(); });
  if (impl_->sessions.empty()) return {};
  lock.unlock();
  Close();
  return ctx.Err();
}

errors::Error Server::Close() {
  std::lock_guard lock(impl_->mu);
  impl_->StopAcceptingLocked();
  for (auto& [id, s] : impl_->sessions) s->tracker()->Abort();
  return {};
}

}  // namespace http
