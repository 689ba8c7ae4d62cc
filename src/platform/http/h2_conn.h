// H2Conn serves HTTP/2 on a connection that negotiated "h2". nghttp2 frames the bytes; the I/O
// side reads and writes the socket without blocking, on a strand of the connection's own, and
// every request stream runs the handler on a worker thread behind the same ResponseWriter as
// HTTP/1.1. Bodies stream both ways under flow control: request bytes are acknowledged to the
// peer as the handler reads them, and a handler's writes wait while its stream holds a full
// buffer. Internal to the server.
#pragma once

#include <boost/asio/io_context.hpp>
#include <functional>
#include <memory>
#include <string_view>

#include "platform/http/conn.h"
#include "platform/http/server_conn.h"

namespace http::detail {

// How an HTTP/2 connection tells its server side about its life.
struct H2Hooks {
  // Streams became active (true), or the last one ended (false).
  std::function<void(bool busy)> busy;
  // The connection is over and no handler runs any more; called once.
  std::function<void()> done;
};

class H2Conn {
 public:
  virtual ~H2Conn() = default;
  // Starts serving with the bytes already read from the connection.
  virtual void Start(std::string_view first) = 0;
  // Sends GOAWAY: streams already begun finish, no new ones start, then the connection closes.
  virtual void Shutdown() = 0;
};

// keep is held as long as the connection object: conn and the hooks' targets outlive it.
std::shared_ptr<H2Conn> NewH2Conn(Conn& conn, boost::asio::io_context& io, ConnOwner& owner,
                                  const Handler& handler, H2Hooks hooks,
                                  std::shared_ptr<void> keep);

}  // namespace http::detail
