// Conn is the byte stream the server speaks HTTP/1.1 over (plain TCP or TLS). Its blocking calls
// park the fiber that makes them (see fiber.h) and block a plain thread; a wait that sees no
// progress for the connection's progress limit fails with timed_out. Internal to the server.
#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "platform/errors/errors.h"
#include "platform/http/request.h"

typedef struct ssl_ctx_st SSL_CTX;

namespace http::detail {

class Conn {
 public:
  virtual ~Conn() = default;
  // Reads at least one byte; ec is set at the end of the stream, on failure, or to timed_out.
  virtual size_t ReadSome(char* buf, size_t n, boost::system::error_code& ec) = 0;
  // Writes every byte of bufs; ec as ReadSome's.
  virtual void WriteAll(std::span<const boost::asio::const_buffer> bufs,
                        boost::system::error_code& ec) = 0;
  // Writes head, then len bytes of fd from offset: on plain connections by the kernel, packed
  // into full segments; on TLS through a shared buffer taken only while the socket has room. A
  // stall beyond the progress limit fails with ErrNoProgress.
  virtual errors::Error SendFile(std::string_view head, int fd, int64_t offset, int64_t len) = 0;
  // Reads what is there without waiting: 0 with ec = would_block when nothing is.
  virtual size_t TryRead(char* buf, size_t n, boost::system::error_code& ec) = 0;
  // Writes what fits without waiting; the count written.
  virtual size_t TryWrite(std::string_view data) = 0;
  // Whether the connection may hold bytes it has taken off the socket but not yet given out
  // (TLS records), so that an empty socket does not mean there is nothing to read.
  virtual bool MayHoldReadBytes() const = 0;
  // Calls done (on an I/O thread) once the connection has bytes to read, its end, or an error;
  // at once when they are already there.
  // At most one wait at a time, and no blocking call while it is pending.
  virtual void AsyncWaitReadable(std::function<void(const boost::system::error_code&)> done) = 0;
  // Reads some bytes into buf once there are any, then calls done (on an I/O thread) with
  // their count, or with the end of the stream or an error. buf must stay valid until then.
  // At most one read or wait at a time, as for AsyncWaitReadable.
  virtual void AsyncReadSome(boost::asio::mutable_buffer buf,
                             std::function<void(const boost::system::error_code&, size_t)> done);
  // Calls done (on an I/O thread) once the connection has room to write, or an error.
  virtual void AsyncWaitWritable(std::function<void(const boost::system::error_code&)> done) = 0;
  // Ends the sending side (the peer reads its end); reading goes on.
  virtual void CloseWrite() = 0;
  // Unblocks every read and write on the connection (from any thread); the stream stays open.
  virtual void Abort() = 0;
  // The socket, for watching it for the peer's close.
  virtual int NativeHandle() = 0;
  virtual std::string RemoteAddr() const = 0;
  // TLS state for requests; null on plain connections.
  virtual std::shared_ptr<const ConnectionState> TLS() const { return nullptr; }
};

// The error of a transfer that made no progress within the progress limit.
extern const errors::Error ErrNoProgress;

// The error of a failed write or wait to write: ErrNoProgress for timed_out.
errors::Error WriteError(const boost::system::error_code& ec);

// A plain TCP connection.
std::unique_ptr<Conn> NewPlainConn(boost::asio::ip::tcp::socket socket,
                                   std::chrono::milliseconds progress_limit);
// A TLS connection with the settings of ctx; the handshake runs within the first reads.
std::unique_ptr<Conn> NewTLSConn(boost::asio::ip::tcp::socket socket, SSL_CTX* ctx,
                                 std::chrono::milliseconds progress_limit);

// The bytes the socket's send buffer has room for now (0 when unknown).
int64_t SendRoom(int fd);

// Waits until socket is ready for what, at most limit (then ec is timed_out): a fiber parks,
// a plain thread blocks.
void AwaitSocket(boost::asio::ip::tcp::socket& socket, boost::asio::ip::tcp::socket::wait_type what,
                 std::chrono::milliseconds limit, boost::system::error_code& ec);

}  // namespace http::detail
