/*
 * Runs one epoll thread that waits for EPOLLRDHUP on registered sockets and calls the matching
 * tracker's PeerGone. It finds the tracker through a mutex-guarded map of weak pointers keyed by
 * tracker id. An eventfd registered under the reserved id kWakeId lets the destructor stop the
 * thread. If either descriptor cannot be created, no thread starts, and Add and Remove do nothing.
 */
#include "platform/http/peer_watcher.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

namespace http::detail {

namespace {
// Reserved for the eventfd; tracker ids must never take this all-ones value, or Run would stop on
// that connection's event.
constexpr uint64_t kWakeId = ~uint64_t{0};
}  // namespace

PeerWatcher::PeerWatcher() {
  epoll_fd_ = epoll_create1(EPOLL_CLOEXEC);
  wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (epoll_fd_ < 0 || wake_fd_ < 0) return;  // without a watcher requests are not cancelled early
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kWakeId;
  epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, wake_fd_, &ev);
  thread_ = std::thread([this] { Run(); });
}

PeerWatcher::~PeerWatcher() {
  if (thread_.joinable()) {
    uint64_t one = 1;
    (void)!write(wake_fd_, &one, sizeof one);
    thread_.join();
  }
  if (epoll_fd_ >= 0) close(epoll_fd_);
  if (wake_fd_ >= 0) close(wake_fd_);
}

void PeerWatcher::Add(int fd, const std::shared_ptr<ConnTracker>& tracker) {
  if (!thread_.joinable()) return;
  {
    std::lock_guard lock(mu_);
    // The map holds the tracker weakly and must be filled before the fd is registered, so an event
    // that arrives at once finds its tracker.
    trackers_[tracker->id()] = tracker;
  }
  epoll_event ev{};
  // Edge-triggered on the peer's close only: data arriving does not wake the watcher.
  ev.events = EPOLLRDHUP | EPOLLET;
  ev.data.u64 = tracker->id();
  epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev);
}

void PeerWatcher::Remove(int fd, uint64_t id) {
  if (!thread_.joinable()) return;
  // Deleting before the fd is closed keeps a reused descriptor number from reporting to the old
  // id. Any event already collected for this id finds no map entry and is ignored.
  epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, nullptr);
  std::lock_guard lock(mu_);
  trackers_.erase(id);
}

void PeerWatcher::Run() {
  epoll_event events[64];
  for (;;) {
    // An interrupted wait returns -1, so the inner loop is skipped and the wait repeats.
    int n = epoll_wait(epoll_fd_, events, 64, -1);
    for (int i = 0; i < n; ++i) {
      if (events[i].data.u64 == kWakeId) return;
      std::shared_ptr<ConnTracker> tracker;
      {
        std::lock_guard lock(mu_);
        auto it = trackers_.find(events[i].data.u64);
        if (it != trackers_.end()) tracker = it->second.lock();
      }
      // PeerGone is called outside the lock, on a tracker kept alive by the locked shared_ptr; an
      // expired tracker is skipped.
      if (tracker) tracker->PeerGone();
    }
  }
}

}  // namespace http::detail
