// ServeConnection runs the HTTP/1.1 exchange of one connection on the calling thread: it reads
// requests one after another, calls the handler for each and writes its answer, until the peer
// closes, an answer requires closing, or the owner stops it. Internal to the server.
#pragma once

#include "platform/http/conn.h"
#include "platform/http/conn_tracker.h"
#include "platform/http/response_writer.h"

namespace http::detail {

// The server's side of a connection's life.
class ConnOwner {
 public:
  virtual ~ConnOwner() = default;
  // The connection waits for its next request; false when it should close instead.
  virtual bool EnterIdle(ConnTracker& tracker) = 0;
  // A request has arrived on an idle connection.
  virtual void LeaveIdle(ConnTracker& tracker) = 0;
  // Whether the server is shutting down (answers then close their connection).
  virtual bool ShuttingDown() = 0;
};

void ServeConnection(Conn& conn, ConnTracker& tracker, ConnOwner& owner, const Handler& handler);

}  // namespace http::detail
