// PeerWatcher tells connections when their peer has closed or reset the connection, so that a
// request still being handled can be cancelled. One thread watches every connection of a
// server with epoll; a connection costs one registration for its whole life. Thread-safe.
#pragma once

#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "platform/http/conn_tracker.h"

namespace http::detail {

class PeerWatcher {
 public:
  PeerWatcher();
  ~PeerWatcher();
  PeerWatcher(const PeerWatcher&) = delete;
  PeerWatcher& operator=(const PeerWatcher&) = delete;

  // Watches fd for the peer's close until Remove; the tracker is told through PeerGone.
  void Add(int fd, const std::shared_ptr<ConnTracker>& tracker);
  // Stops watching; call before fd is closed.
  void Remove(int fd, uint64_t id);

 private:
  void Run();

  int epoll_fd_ = -1;
  int wake_fd_ = -1;
  std::mutex mu_;
  std::unordered_map<uint64_t, std::weak_ptr<ConnTracker>> trackers_;
  std::thread thread_;
};

}  // namespace http::detail
