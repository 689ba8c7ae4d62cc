#include "platform/http/conn.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>

#include <boost/asio/write.hpp>
#include <cerrno>

#include "platform/fmt/fmt.h"

namespace http::detail {

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// Holds a socket's TCP_CORK on for its lifetime.
class Cork {
 public:
  explicit Cork(int fd) : fd_(fd) { Set(1); }
  ~Cork() { Set(0); }
  Cork(const Cork&) = delete;
  Cork& operator=(const Cork&) = delete;

 private:
  void Set(int on) { ::setsockopt(fd_, IPPROTO_TCP, TCP_CORK, &on, sizeof on); }
  int fd_;
};

class PlainConn : public Conn {
 public:
  explicit PlainConn(tcp::socket socket) : socket_(std::move(socket)) {
    boost::system::error_code ec;
    auto ep = socket_.remote_endpoint(ec);
    if (!ec) {
      remote_ =
          ep.address().is_v6() ? "[" + ep.address().to_string() + "]" : ep.address().to_string();
      remote_ += ":" + std::to_string(ep.port());
    }
  }

  size_t ReadSome(char* buf, size_t n, boost::system::error_code& ec) override {
    return socket_.read_some(asio::buffer(buf, n), ec);
  }

  void WriteAll(std::span<const asio::const_buffer> bufs, boost::system::error_code& ec) override {
    asio::write(socket_, bufs, ec);
  }

  bool CanSendFile() const override { return true; }

  errors::Error SendFile(std::string_view head, int fd, int64_t offset, int64_t len) override {
    // Corked, the head shares the first segment with the file and no partial segment goes out
    // between the pieces sendfile moves; uncorking sends the tail at once.
    Cork cork(socket_.native_handle());
    while (!head.empty()) {
      ssize_t n = ::send(socket_.native_handle(), head.data(), head.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN && WaitWritable()) continue;
      if (n < 0) return fmt::Errorf("write: %s", std::string(strerror(errno)));
      head.remove_prefix(static_cast<size_t>(n));
    }
    off_t off = offset;
    while (len > 0) {
      ssize_t n = ::sendfile(socket_.native_handle(), fd, &off, static_cast<size_t>(len));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN && WaitWritable()) continue;
      if (n < 0) return fmt::Errorf("sendfile: %s", std::string(strerror(errno)));
      if (n == 0) return ErrUnexpectedEOF;
      len -= n;
    }
    return {};
  }

  size_t TryRead(char* buf, size_t n, boost::system::error_code& ec) override {
    for (;;) {
      ssize_t got = ::recv(socket_.native_handle(), buf, n, MSG_DONTWAIT);
      if (got > 0) return static_cast<size_t>(got);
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
    return n > 0 ? static_cast<size_t>(n) : 0;
  }

  void AsyncWaitReadable(std::function<void(const boost::system::error_code&)> done) override {
    socket_.async_wait(tcp::socket::wait_read, std::move(done));
  }

  void AsyncWaitWritable(std::function<void(const boost::system::error_code&)> done) override {
    socket_.async_wait(tcp::socket::wait_write, std::move(done));
  }

  void CloseWrite() override { ::shutdown(socket_.native_handle(), SHUT_WR); }

  void Abort() override { ::shutdown(socket_.native_handle(), SHUT_RDWR); }

  int NativeHandle() override { return socket_.native_handle(); }
  std::string RemoteAddr() const override { return remote_; }

 private:
  // The socket is non-blocking once the I/O side has waited on it: waits for room to write.
  bool WaitWritable() {
    pollfd p{socket_.native_handle(), POLLOUT, 0};
    while (::poll(&p, 1, -1) < 0) {
      if (errno != EINTR) return false;
    }
    errno = EAGAIN;
    return (p.revents & (POLLERR | POLLHUP | POLLNVAL)) == 0;
  }

  tcp::socket socket_;
  std::string remote_;
};

}  // namespace

std::unique_ptr<Conn> NewPlainConn(tcp::socket socket) {
  return std::make_unique<PlainConn>(std::move(socket));
}

}  // namespace http::detail
