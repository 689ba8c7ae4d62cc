/*
 * Tracks one connection's current request under a mutex and calls its cancel function when the
 * handler returns, when the connection is aborted, or when the peer leaves after the body was
 * read, in whichever order these arrive.
 */
#include "platform/http/conn_tracker.h"

namespace http::detail {

void ConnTracker::CancelLocked() {
  if (cancel_) cancel_();
}

void ConnTracker::BeginRequest(context::CancelFunc cancel) {
  std::lock_guard lock(mu_);
  in_request_ = true;
  body_done_ = false;
  cancel_ = std::move(cancel);
  // An Abort that came before the request cancels it at once.
  if (aborted_) CancelLocked();
}

void ConnTracker::BodyDone() {
  std::lock_guard lock(mu_);
  body_done_ = true;
  if (peer_gone_) CancelLocked();
}

void ConnTracker::EndRequest() {
  std::lock_guard lock(mu_);
  CancelLocked();
  in_request_ = false;
  cancel_ = nullptr;
}

void ConnTracker::PeerGone() {
  std::lock_guard lock(mu_);
  peer_gone_ = true;
  if (in_request_ && body_done_) CancelLocked();
}

void ConnTracker::Abort() {
  std::lock_guard lock(mu_);
  aborted_ = true;
  conn_.Abort();
  CancelLocked();
}

}  // namespace http::detail
