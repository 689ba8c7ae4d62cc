// ConnTracker is what the server, the peer watcher and the thread serving a connection share
// about it: the cancel function of the request it is serving, which
// fires when the peer goes away after the request body was read or when the server closes hard.
// Thread-safe.
#pragma once

#include <cstdint>
#include <mutex>

#include "platform/context/context.h"
#include "platform/http/conn.h"

namespace http::detail {

class ConnTracker {
 public:
  ConnTracker(uint64_t id, Conn& conn) : id_(id), conn_(conn) {}

  uint64_t id() const { return id_; }
  Conn& conn() { return conn_; }

  // A request starts; cancel ends its context.
  void BeginRequest(context::CancelFunc cancel);
  // The request body has been read to its end.
  void BodyDone();
  // The handler returned.
  void EndRequest();
  // The peer closed its side or the connection failed.
  void PeerGone();
  // Unblocks the connection's I/O and cancels its request.
  void Abort();

 private:
  void CancelLocked();

  const uint64_t id_;
  Conn& conn_;
  std::mutex mu_;
  bool in_request_ = false;
  bool body_done_ = false;
  bool peer_gone_ = false;
  bool aborted_ = false;
  context::CancelFunc cancel_;
};

}  // namespace http::detail
