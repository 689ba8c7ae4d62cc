// A TLS connection over OpenSSL on the socket's descriptor. The handshake runs inside the first
// reads, so that the I/O side drives it like any other bytes and a connection waiting for its
// handshake holds no thread. One lock serialises the calls into the SSL object (a handler's
// writes and the peer watcher's reads may come from different threads); waits happen outside it.
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/post.hpp>
#include <cstring>
#include <mutex>

#include "platform/fmt/fmt.h"
#include "platform/http/conn.h"
#include "platform/http/reader.h"
#include "platform/http/send_buffers.h"

namespace http::detail {

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// The least of a file read for sending at once: one TLS record.
constexpr int64_t kMinSendPiece = 16 * 1024;

std::string RemoteAddress(const tcp::socket& socket) {
  boost::system::error_code ec;
  auto ep = socket.remote_endpoint(ec);
  if (ec) return "";
  std::string host =
      ep.address().is_v6() ? "[" + ep.address().to_string() + "]" : ep.address().to_string();
  return host + ":" + std::to_string(ep.port());
}

class TLSConn : public Conn {
 public:
  TLSConn(tcp::socket socket, SSL_CTX* ctx, std::chrono::milliseconds progress_limit)
      : socket_(std::move(socket)),
        ssl_(SSL_new(ctx), SSL_free),
        remote_(RemoteAddress(socket_)),
        progress_limit_(progress_limit) {
    boost::system::error_code ec;
    socket_.non_blocking(true, ec);
    SSL_set_fd(ssl_.get(), socket_.native_handle());
    SSL_set_accept_state(ssl_.get());
  }

  size_t ReadSome(char* buf, size_t n, boost::system::error_code& ec) override {
    for (;;) {
      size_t got = TryRead(buf, n, ec);
      if (ec != asio::error::would_block) return got;
      AwaitSocket(socket_, wants_write_ ? tcp::socket::wait_write : tcp::socket::wait_read,
                  progress_limit_, ec);
      if (ec) return 0;
    }
  }

  void WriteAll(std::span<const asio::const_buffer> bufs, boost::system::error_code& ec) override {
    ec = {};
    for (const asio::const_buffer& b : bufs) {
      const char* data = static_cast<const char*>(b.data());
      size_t left = b.size();
      while (left > 0) {
        int err = 0;
        size_t n = Write(data, left, err);
        if (n > 0) {
          data += n;
          left -= n;
          continue;
        }
        if (err != SSL_ERROR_WANT_WRITE && err != SSL_ERROR_WANT_READ) {
          ec = asio::error::broken_pipe;
          return;
        }
        AwaitSocket(socket_,
                    err == SSL_ERROR_WANT_WRITE ? tcp::socket::wait_write : tcp::socket::wait_read,
                    progress_limit_, ec);
        if (ec) return;
      }
    }
  }

  errors::Error SendFile(std::string_view head, int fd, int64_t offset, int64_t len) override {
    boost::system::error_code ec;
    asio::const_buffer first(head.data(), head.size());
    WriteAll({&first, 1}, ec);
    if (ec) return WriteError(ec);
    // The file is read only once the socket has room, and only about as much as it can take.
    // When it takes less, the buffer goes back before the wait: OpenSSL keeps the record it
    // could not send, and the next piece, read again from the first unsent byte, completes it.
    // A reader that is behind costs no buffer.
    auto wait = tcp::socket::wait_write;
    // A write that could not finish must be retried with at least as many bytes: OpenSSL counts
    // what it already sent of them (records written before the one that blocked) and fails the
    // connection with "bad length" if the retry asks for less.
    size_t retry = 0;
    while (len > 0) {
      if (pollfd p{socket_.native_handle(),
                   static_cast<short>(wait == tcp::socket::wait_write ? POLLOUT : POLLIN), 0};
          ::poll(&p, 1, 0) != 1) {
        AwaitSocket(socket_, wait, progress_limit_, ec);
        if (ec) return WriteError(ec);
      }
      int64_t room = SendRoom(socket_.native_handle()) / 16 * 15;
      auto piece = std::max(
          static_cast<size_t>(
              std::min({len, std::max<int64_t>(room, kMinSendPiece), int64_t{kSendBufferBytes}})),
          retry);
      SendBuffer buf = TakeSendBuffer();
      if (!buf) return errors::New("tls: no memory for a send buffer");
      ssize_t n = ::pread(fd, buf.get(), piece, offset);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fmt::Errorf("read: %s", std::string(strerror(errno)));
      if (n == 0) return ErrUnexpectedEOF;
      int err = 0;
      retry = 0;
      for (size_t sent = 0; sent < static_cast<size_t>(n);) {
        size_t w = Write(buf.get() + sent, static_cast<size_t>(n) - sent, err);
        if (w == 0) {
          retry = static_cast<size_t>(n) - sent;
          break;
        }
        sent += w;
        offset += static_cast<int64_t>(w);
        len -= static_cast<int64_t>(w);
      }
      if (err != 0 && err != SSL_ERROR_WANT_WRITE && err != SSL_ERROR_WANT_READ) {
        return WriteError(asio::error::broken_pipe);
      }
      wait = err == SSL_ERROR_WANT_READ ? tcp::socket::wait_read : tcp::socket::wait_write;
    }
    return {};
  }

  bool MayHoldReadBytes() const override { return true; }

  size_t TryRead(char* buf, size_t n, boost::system::error_code& ec) override {
    ec = {};
    std::lock_guard lock(mu_);
    size_t got = 0;
    wants_write_ = false;
    if (SSL_read_ex(ssl_.get(), buf, n, &got) == 1) {
      NoteHandshake();
      return got;
    }
    int err = SSL_get_error(ssl_.get(), 0);
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
      wants_write_ = err == SSL_ERROR_WANT_WRITE;
      ec = asio::error::would_block;
    } else if (err == SSL_ERROR_ZERO_RETURN) {
      ec = asio::error::eof;
    } else {
      // A failed handshake (a refused certificate) or a broken stream ends the connection.
      ERR_clear_error();
      ec = asio::error::connection_reset;
    }
    return 0;
  }

  size_t TryWrite(std::string_view data) override {
    int err = 0;
    return Write(data.data(), data.size(), err);
  }

  void AsyncWaitReadable(std::function<void(const boost::system::error_code&)> done) override {
    bool buffered;
    {
      std::lock_guard lock(mu_);
      buffered = SSL_pending(ssl_.get()) > 0;
    }
    // Bytes OpenSSL already decrypted will not make the socket readable again.
    if (buffered) {
      asio::post(socket_.get_executor(), [done = std::move(done)] { done({}); });
    } else if (wants_write_) {
      socket_.async_wait(tcp::socket::wait_write, std::move(done));
    } else {
      socket_.async_wait(tcp::socket::wait_read, std::move(done));
    }
  }

  void AsyncWaitWritable(std::function<void(const boost::system::error_code&)> done) override {
    socket_.async_wait(tcp::socket::wait_write, std::move(done));
  }

  void CloseWrite() override {
    {
      std::lock_guard lock(mu_);
      SSL_shutdown(ssl_.get());  // close_notify, without waiting for the peer's
      ERR_clear_error();
    }
    ::shutdown(socket_.native_handle(), SHUT_WR);
  }

  void Abort() override { ::shutdown(socket_.native_handle(), SHUT_RDWR); }

  int NativeHandle() override { return socket_.native_handle(); }
  std::string RemoteAddr() const override { return remote_; }

  std::shared_ptr<const ConnectionState> TLS() const override {
    std::lock_guard lock(mu_);
    return state_;
  }

 private:
  size_t Write(const char* data, size_t n, int& err) {
    std::lock_guard lock(mu_);
    size_t written = 0;
    if (SSL_write_ex(ssl_.get(), data, n, &written) == 1) return written;
    err = SSL_get_error(ssl_.get(), 0);
    ERR_clear_error();
    return 0;
  }

  // Records the connection's state once the handshake is done. REQUIRES: mu_ held.
  void NoteHandshake() {
    if (state_ || !SSL_is_init_finished(ssl_.get())) return;
    auto state = std::make_shared<ConnectionState>();
    state->Version = SSL_get_version(ssl_.get());
    const unsigned char* proto = nullptr;
    unsigned int len = 0;
    SSL_get0_alpn_selected(ssl_.get(), &proto, &len);
    state->NegotiatedProtocol.assign(reinterpret_cast<const char*>(proto), len);
    if (const char* sni = SSL_get_servername(ssl_.get(), TLSEXT_NAMETYPE_host_name)) {
      state->ServerName = sni;
    }
    // Only a certificate that passed verification is ever reported. On the server the chain
    // OpenSSL keeps leaves the peer's own certificate out.
    X509* leaf = SSL_get0_peer_certificate(ssl_.get());
    if (leaf && SSL_get_verify_result(ssl_.get()) == X509_V_OK) {
      auto add = [&](X509* cert) {
        unsigned char* der = nullptr;
        int n = i2d_X509(cert, &der);
        if (n > 0) state->PeerCertificates.emplace_back(reinterpret_cast<char*>(der), n);
        OPENSSL_free(der);
      };
      add(leaf);
      if (STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl_.get())) {
        for (int i = 0; i < sk_X509_num(chain); ++i) add(sk_X509_value(chain, i));
      }
    }
    state_ = std::move(state);
  }

  tcp::socket socket_;
  mutable std::mutex mu_;
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl_;
  std::shared_ptr<const ConnectionState> state_;
  std::atomic<bool> wants_write_{false};  // the last read needs the socket writable first
  std::string remote_;
  const std::chrono::milliseconds progress_limit_;
};

}  // namespace

std::unique_ptr<Conn> NewTLSConn(tcp::socket socket, SSL_CTX* ctx,
                                 std::chrono::milliseconds progress_limit) {
  return std::make_unique<TLSConn>(std::move(socket), ctx, progress_limit);
}

}  // namespace http::detail
