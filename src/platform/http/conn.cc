/*
 * Plain TCP connections whose blocking reads, writes and file sends run on a non-blocking socket.
 * Each call first tries its system call without waiting and, on EAGAIN, waits through AwaitSocket
 * before trying again. AwaitReady does the single wait: with a current parker it parks the fiber
 * on the socket's async_wait, and otherwise it blocks in poll. For writes, AwaitSocket restarts
 * the limit whenever the kernel's unacknowledged send queue shrinks, so the limit bounds a stall
 * rather than a whole transfer. The Async members leave waits and reads to the socket's
 * io_context.
 */
#include "platform/http/conn.h"

#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <boost/container/small_vector.hpp>
#include <cerrno>
#include <climits>
#include <mutex>

#include "platform/fmt/fmt.h"
#include "platform/sync/park.h"

namespace http::detail {

const errors::Error ErrNoProgress = errors::New("http: no progress within the limit");

errors::Error WriteError(const boost::system::error_code& ec) {
  // AwaitSocket reports an expired limit as timed_out; the %w wrap lets callers match
  // ErrNoProgress.
  if (ec == boost::asio::error::timed_out) return fmt::Errorf("write: %w", ErrNoProgress);
  return fmt::Errorf("write: %s", ec.message());
}

namespace {

// Waits until socket is ready for what, at most limit.
void AwaitReady(boost::asio::ip::tcp::socket& socket, boost::asio::ip::tcp::socket::wait_type what,
                std::chrono::milliseconds limit, boost::system::error_code& ec) {
  using Clock = platform::sync::Clock;
  // Cleared first, so a socket found ready reports no error.
  ec = {};
  auto deadline = Clock::now() + limit;
  platform::sync::Parker* parker = platform::sync::CurrentParker();
  // Without a parker the caller is a plain thread and blocks in poll; a fiber parks instead, so
  // its thread serves others.
  if (!parker) {
    pollfd p{socket.native_handle(),
             static_cast<short>(what == boost::asio::socket_base::wait_read ? POLLIN : POLLOUT), 0};
    for (;;) {
      // Rounding up turns 0.4 ms left into a 1 ms poll instead of a zero-timeout poll that would
      // spin; the cap of 1 << 30 ms keeps the int argument in range.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) {
        ec = boost::asio::error::timed_out;
        return;
      }
      int n = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 1 << 30)));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) ec = boost::system::error_code(errno, boost::system::system_category());
      // POLLERR or POLLHUP alone return with ec clear, so the caller's retried call reports the
      // socket's own error.
      if (n > 0 && (p.revents & POLLNVAL)) ec = boost::asio::error::bad_descriptor;
      if (n != 0) return;
    }
  }
  // Shared with the completion handler, which keeps its own reference; the mutex orders done
  // against the fiber's check.
  struct State {
    std::mutex mu;
    bool done = false;
    boost::system::error_code ec;
  };
  auto state = std::make_shared<State>();
  socket.async_wait(what, [state, parker](const boost::system::error_code& e) {
    // Unparked under the lock: the fiber cannot see done and end before the call is made.
    std::lock_guard lock(state->mu);
    state->done = true;
    state->ec = e;
    parker->Unpark();
  });
  bool cancelled = false;
  for (;;) {
    {
      std::lock_guard lock(state->mu);
      if (state->done) break;
    }
    // At the deadline the wait is cancelled, not abandoned: the loop still waits for the handler,
    // so no async_wait is pending once this returns.
    if (!cancelled && Clock::now() >= deadline) {
      boost::system::error_code ignored;
      socket.cancel(ignored);
      cancelled = true;
    }
    // After the cancel no deadline is needed, because the aborted handler is sure to run and
    // unpark.
    parker->Park(cancelled ? std::nullopt : std::optional(deadline));
  }
  // Only an abort this call caused becomes timed_out; a handler that completed before the cancel
  // took effect keeps its own result.
  ec = state->ec == boost::asio::error::operation_aborted && cancelled
           ? boost::asio::error::timed_out
           : state->ec;
}

// The bytes the socket holds that its peer has not acknowledged; -1 when unknown.
int SendQueue(int fd) {
  int queued = 0;
  // SIOCOUTQ gives the bytes still in the send queue; a failed ioctl gives -1.
  return ::ioctl(fd, SIOCOUTQ, &queued) == 0 ? queued : -1;
}

}  // namespace

int64_t SendRoom(int fd) {
  int size = 0;
  socklen_t len = sizeof size;
  int queued = SendQueue(fd);
  // Either query failing gives 0, so an unknown room counts as none.
  if (::getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, &len) != 0 || queued < 0) return 0;
  // Clamped at 0: with SO_SNDBUF at 4096 and 5000 bytes queued the room is 0, not -904.
  return std::max<int64_t>(int64_t{size} - queued, 0);
}

// Waits for readability, then tries a read without waiting; a would_block there starts the same
// read again with the same buffer and callback.
void Conn::AsyncReadSome(boost::asio::mutable_buffer buf,
                         std::function<void(const boost::system::error_code&, size_t)> done) {
  AsyncWaitReadable(
      [this, buf, done = std::move(done)](const boost::system::error_code& ec) mutable {
        if (ec) return done(ec, 0);
        boost::system::error_code read_ec;
        size_t n = TryRead(static_cast<char*>(buf.data()), buf.size(), read_ec);
        if (read_ec == boost::asio::error::would_block) return AsyncReadSome(buf, std::move(done));
        done(read_ec, n);
      });
}

void AwaitSocket(boost::asio::ip::tcp::socket& socket, boost::asio::ip::tcp::socket::wait_type what,
                 std::chrono::milliseconds limit, boost::system::error_code& ec) {
  // Everything but a write wait is one plain wait with the full limit.
  if (what != boost::asio::socket_base::wait_write) return AwaitReady(socket, what, limit, ec);
  // A socket counts as writable only once a good part of its send buffer is free; a peer that
  // reads slowly but steadily drains the queue for longer than that may take. Progress is the
  // queue shrinking, looked at a few times within the limit.
  using Clock = platform::sync::Clock;
  // With a 10 s limit each slice is 2.5 s; with 2 ms, limit / 4 is 0 and the slice becomes 1 ms.
  const auto slice = std::max(limit / 4, std::chrono::milliseconds(1));
  auto last_progress = Clock::now();
  int queued = SendQueue(socket.native_handle());
  for (;;) {
    // The limit counts from the last shrink, not from the call: with an 8 s limit and a shrink
    // seen at 6 s, the wait may run to 14 s.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(last_progress + limit - Clock::now());
    if (left.count() <= 0) {
      ec = boost::asio::error::timed_out;
      return;
    }
    AwaitReady(socket, what, std::min(left, slice), ec);
    // A ready socket or a real error ends the wait; only a timed-out slice goes on.
    if (ec != boost::asio::error::timed_out) return;
    int now_queued = SendQueue(socket.native_handle());
    // A failed reading (-1) never counts as progress, and once stored no later reading can be
    // below it, so progress needs two good readings.
    if (now_queued >= 0 && now_queued < queued) last_progress = Clock::now();
    queued = now_queued;
  }
}

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// Holds a socket's TCP_CORK on for its lifetime.
class Cork {
 public:
  explicit Cork(int fd) : fd_(fd) { Set(1); }
  // Uncorking in the destructor runs on every return of SendFile, errors included.
  ~Cork() { Set(0); }
  Cork(const Cork&) = delete;
  Cork& operator=(const Cork&) = delete;

 private:
  void Set(int on) { ::setsockopt(fd_, IPPROTO_TCP, TCP_CORK, &on, sizeof on); }
  int fd_;
};

class PlainConn : public Conn {
 public:
  PlainConn(tcp::socket socket, std::chrono::milliseconds progress_limit)
      : socket_(std::move(socket)), progress_limit_(progress_limit) {
    boost::system::error_code ec;
    // Every wait goes through AwaitSocket; sendfile on a blocking socket would hold its thread.
    socket_.non_blocking(true, ec);
    // Without a remote endpoint remote_ stays empty.
    auto ep = socket_.remote_endpoint(ec);
    if (!ec) {
      remote_ =
          ep.address().is_v6() ? "[" + ep.address().to_string() + "]" : ep.address().to_string();
      remote_ += ":" + std::to_string(ep.port());
    }
  }

  size_t ReadSome(char* buf, size_t n, boost::system::error_code& ec) override {
    for (;;) {
      size_t got = TryRead(buf, n, ec);
      // A socket seen readable can still give would_block, so each round waits again with the full
      // limit.
      if (ec != asio::error::would_block) return got;
      AwaitSocket(socket_, tcp::socket::wait_read, progress_limit_, ec);
      if (ec) return 0;
    }
  }

  void WriteAll(std::span<const asio::const_buffer> bufs, boost::system::error_code& ec) override {
    ec = {};
    boost::container::small_vector<iovec, 8> iov;
    for (const asio::const_buffer& b : bufs) {
      // Empty buffers are left out, so every entry holds a byte; the advance loop relies on that
      // to move first forward.
      if (b.size() > 0) iov.push_back({const_cast<void*>(b.data()), b.size()});
    }
    size_t first = 0;
    while (first < iov.size()) {
      msghdr msg{};
      msg.msg_iov = iov.data() + first;
      // One sendmsg takes at most IOV_MAX entries; the rest go in later rounds.
      msg.msg_iovlen = std::min<size_t>(iov.size() - first, IOV_MAX);
      // MSG_NOSIGNAL turns a write to a closed peer into EPIPE instead of SIGPIPE.
      ssize_t n = ::sendmsg(socket_.native_handle(), &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        AwaitSocket(socket_, tcp::socket::wait_write, progress_limit_, ec);
        if (ec) return;
        continue;
      }
      if (n < 0) {
        ec = boost::system::error_code(errno, boost::system::system_category());
        return;
      }
      // Spreads n over the entries: lengths 100 and 50 with n = 120 empty the first and leave the
      // second with 30 bytes from offset 20, first moving to 1.
      for (auto left = static_cast<size_t>(n); left > 0;) {
        size_t k = std::min(left, iov[first].iov_len);
        iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + k;
        iov[first].iov_len -= k;
        left -= k;
        if (iov[first].iov_len == 0) ++first;
      }
      while (first < iov.size() && iov[first].iov_len == 0) ++first;
    }
  }

  errors::Error SendFile(std::string_view head, int fd, int64_t offset, int64_t len) override {
    // Corked, the head shares the first segment with the file and no partial segment goes out
    // between the pieces sendfile moves; uncorking sends the tail at once.
    Cork cork(socket_.native_handle());
    while (!head.empty()) {
      ssize_t n = ::send(socket_.native_handle(), head.data(), head.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) {
        // A stall beyond the limit comes back as ErrNoProgress through WriteError.
        if (auto err = WaitWritable()) return err;
        continue;
      }
      if (n < 0) return fmt::Errorf("write: %s", std::string(strerror(errno)));
      head.remove_prefix(static_cast<size_t>(n));
    }
    off_t off = offset;
    while (len > 0) {
      // sendfile advances off itself; len counts what is left.
      ssize_t n = ::sendfile(socket_.native_handle(), fd, &off, static_cast<size_t>(len));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) {
        if (auto err = WaitWritable()) return err;
        continue;
      }
      if (n < 0) return fmt::Errorf("sendfile: %s", std::string(strerror(errno)));
      // 0 means the file ended before offset + len.
      if (n == 0) return ErrUnexpectedEOF;
      len -= n;
    }
    return {};
  }

  // A plain socket holds no bytes of its own, so an empty socket means nothing to read.
  bool MayHoldReadBytes() const override { return false; }

  size_t TryRead(char* buf, size_t n, boost::system::error_code& ec) override {
    ec = {};
    for (;;) {
      ssize_t got = ::recv(socket_.native_handle(), buf, n, MSG_DONTWAIT);
      if (got > 0) return static_cast<size_t>(got);
      // recv returns 0 only at the peer's end of stream.
      if (got == 0) {
        ec = asio::error::eof;
      } else if (errno == EINTR) {
        continue;
      } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
        ec = asio::error::would_block;
      } else {
        ec = boost::system::error_code(errno, boost::system::system_category());
      }
      return 0;
    }
  }

  size_t TryWrite(std::string_view data) override {
    ssize_t n =
        ::send(socket_.native_handle(), data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    // A full buffer and a failure both give 0.
    return n > 0 ? static_cast<size_t>(n) : 0;
  }

  void AsyncWaitReadable(std::function<void(const boost::system::error_code&)> done) override {
    socket_.async_wait(tcp::socket::wait_read, std::move(done));
  }

  // The reactor reads when the socket becomes readable: unlike a wait, this needs no change of
  // the socket's registration, and no separate read after it.
  void AsyncReadSome(asio::mutable_buffer buf,
                     std::function<void(const boost::system::error_code&, size_t)> done) override {
    socket_.async_read_some(buf, std::move(done));
  }

  void AsyncWaitWritable(std::function<void(const boost::system::error_code&)> done) override {
    socket_.async_wait(tcp::socket::wait_write, std::move(done));
  }

  void CloseWrite() override { ::shutdown(socket_.native_handle(), SHUT_WR); }

  // shutdown rather than close: calls blocked on other threads return while the descriptor stays
  // valid for them.
  void Abort() override { ::shutdown(socket_.native_handle(), SHUT_RDWR); }

  int NativeHandle() override { return socket_.native_handle(); }
  std::string RemoteAddr() const override { return remote_; }

 private:
  // Waits for room to write.
  errors::Error WaitWritable() {
    boost::system::error_code ec;
    AwaitSocket(socket_, tcp::socket::wait_write, progress_limit_, ec);
    return ec ? WriteError(ec) : errors::Error();
  }

  tcp::socket socket_;
  const std::chrono::milliseconds progress_limit_;
  std::string remote_;
};

}  // namespace

std::unique_ptr<Conn> NewPlainConn(tcp::socket socket, std::chrono::milliseconds progress_limit) {
  return std::make_unique<PlainConn>(std::move(socket), progress_limit);
}

}  // namespace http::detail
