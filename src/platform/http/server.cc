#include "platform/http/server.h"

#include <sys/socket.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <charconv>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

#include "platform/fmt/fmt.h"
#include "platform/http/conn.h"
#include "platform/http/conn_tracker.h"
#include "platform/http/peer_watcher.h"
#include "platform/http/server_conn.h"

namespace http {

const errors::Error ErrServerClosed = errors::New("http: Server closed");

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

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

}  // namespace

struct Server::Impl : detail::ConnOwner {
  std::string addr;
  Handler handler;
  asio::io_context io;
  std::optional<tcp::acceptor> acceptor;
  std::string bound_addr;
  int bound_port = 0;

  std::mutex mu;
  std::condition_variable changed;
  bool closing = false;
  bool serving = false;
  uint64_t next_id = 0;
  std::unordered_map<uint64_t, std::shared_ptr<detail::ConnTracker>> conns;
  detail::PeerWatcher watcher;

  bool EnterIdle(detail::ConnTracker& tracker) override {
    std::lock_guard lock(mu);
    if (closing) return false;
    tracker.idle = true;
    return true;
  }
  void LeaveIdle(detail::ConnTracker& tracker) override {
    std::lock_guard lock(mu);
    tracker.idle = false;
  }
  bool ShuttingDown() override {
    std::lock_guard lock(mu);
    return closing;
  }

  errors::Error Listen();
  errors::Error Serve();
  void StartConnection(tcp::socket socket);
  // REQUIRES: mu held. Stops accepting.
  void StopAcceptingLocked();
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
    tcp::acceptor a(io);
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
  if (serving) {
    // Wakes the accept call; Serve closes the acceptor.
    ::shutdown(acceptor->native_handle(), SHUT_RDWR);
  } else {
    boost::system::error_code ec;
    acceptor->close(ec);
    acceptor.reset();
  }
}

errors::Error Server::Impl::Serve() {
  {
    std::lock_guard lock(mu);
    if (closing) return ErrServerClosed;
    if (!acceptor) return errors::New("http: Serve called before Listen");
    if (serving) return errors::New("http: server is already serving");
    serving = true;
  }
  auto backoff = std::chrono::milliseconds(5);
  for (;;) {
    tcp::socket socket(io);
    boost::system::error_code ec;
    acceptor->accept(socket, ec);
    std::unique_lock lock(mu);
    if (closing) break;
    if (ec) {
      // Out of descriptors or a similar passing failure: wait a little and go on.
      lock.unlock();
      std::this_thread::sleep_for(backoff);
      backoff = std::min(backoff * 2, std::chrono::milliseconds(1000));
      continue;
    }
    backoff = std::chrono::milliseconds(5);
    lock.unlock();
    StartConnection(std::move(socket));
  }
  std::lock_guard lock(mu);
  boost::system::error_code ec;
  acceptor->close(ec);
  acceptor.reset();
  serving = false;
  changed.notify_all();
  return ErrServerClosed;
}

void Server::Impl::StartConnection(tcp::socket socket) {
  boost::system::error_code ec;
  socket.set_option(tcp::no_delay(true), ec);
  auto conn = detail::NewPlainConn(std::move(socket));
  std::shared_ptr<detail::ConnTracker> tracker;
  {
    std::lock_guard lock(mu);
    if (closing) return;
    tracker = std::make_shared<detail::ConnTracker>(next_id++, *conn);
    conns.emplace(tracker->id(), tracker);
  }
  int fd = conn->NativeHandle();
  watcher.Add(fd, tracker);
  std::thread([this, conn = std::move(conn), tracker, fd]() mutable {
    detail::ServeConnection(*conn, *tracker, *this, handler);
    watcher.Remove(fd, tracker->id());
    std::lock_guard lock(mu);
    conns.erase(tracker->id());
    // The connection closes while the lock is held so that Close never aborts a reused fd.
    conn.reset();
    tracker.reset();
    changed.notify_all();
  }).detach();
}

Server::Server(std::string addr, Handler handler) : impl_(std::make_unique<Impl>()) {
  impl_->addr = std::move(addr);
  impl_->handler = std::move(handler);
}

Server::~Server() {
  Close();
  std::unique_lock lock(impl_->mu);
  impl_->changed.wait(lock, [&] { return impl_->conns.empty() && !impl_->serving; });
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
  for (auto& [id, tracker] : impl_->conns) {
    if (tracker->idle) tracker->conn().Abort();
  }
  impl_->changed.wait(lock, [&] { return impl_->conns.empty() || ctx.Done(); });
  if (impl_->conns.empty()) return {};
  lock.unlock();
  Close();
  return ctx.Err();
}

errors::Error Server::Close() {
  std::lock_guard lock(impl_->mu);
  impl_->StopAcceptingLocked();
  for (auto& [id, tracker] : impl_->conns) tracker->Abort();
  return {};
}

}  // namespace http
