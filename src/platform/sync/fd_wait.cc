#include "platform/sync/fd_wait.h"

#include <sys/epoll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

namespace platform::sync {

namespace {

// The milliseconds poll(2) waits for deadline: -1 for none, rounded up.
int PollTimeout(std::optional<Clock::time_point> deadline) {
  if (!deadline) return -1;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<int64_t>(left, 0, 1 << 30));
}

int Poll(std::span<pollfd> fds, int timeout_ms) {
  for (;;) {
    int n = ::poll(fds.data(), fds.size(), timeout_ms);
    if (n >= 0 || errno != EINTR) return n;
  }
}

// One epoll instance and its thread, for every fiber that waits for descriptors: a wait
// registers its descriptors once (one-shot), parks, and takes them off again. The thread lives
// as long as the process.
class Poller {
 public:
  static Poller& Get() {
    static auto* poller = new Poller;
    return *poller;
  }

  int Wait(std::span<pollfd> fds, std::optional<Clock::time_point> deadline, Parker* parker) {
    if (epoll_fd_ < 0 || fds.size() >= (size_t{1} << kIndexBits)) {
      errno = epoll_fd_ < 0 ? ENOMEM : EINVAL;
      return -1;
    }
    auto wait = std::make_shared<Waiting>();
    wait->parker = parker;
    wait->revents.assign(fds.size(), 0);
    uint64_t id;
    {
      std::lock_guard lock(mu_);
      id = next_id_++;
      waits_.emplace(id, wait);
    }
    size_t registered = 0;
    int err = 0;
    for (; registered < fds.size(); ++registered) {
      epoll_event ev{};
      ev.events = EPOLLONESHOT | (fds[registered].events & POLLIN ? EPOLLIN : 0u) |
                  (fds[registered].events & POLLOUT ? EPOLLOUT : 0u);
      ev.data.u64 = id << kIndexBits | registered;
      if (epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fds[registered].fd, &ev) != 0) {
        err = errno;
        break;
      }
    }
    while (err == 0) {
      {
        std::lock_guard lock(wait->mu);
        if (wait->Ready()) break;
      }
      if (deadline && Clock::now() >= *deadline) break;
      parker->Park(deadline);
    }
    {
      std::lock_guard lock(mu_);
      waits_.erase(id);
    }
    for (size_t i = 0; i < registered; ++i) epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fds[i].fd, nullptr);
    if (err != 0) {
      errno = err;
      return -1;
    }
    std::lock_guard lock(wait->mu);
    int ready = 0;
    for (size_t i = 0; i < fds.size(); ++i) {
      fds[i].revents = wait->revents[i];
      if (fds[i].revents != 0) ++ready;
    }
    return ready;
  }

 private:
  // The low bits of an event's data name the descriptor within its wait, the rest the wait.
  static constexpr int kIndexBits = 16;

  struct Waiting {
    std::mutex mu;
    Parker* parker = nullptr;
    std::vector<short> revents;  // as poll(2) sets them; one set makes the wait end
    bool Ready() const {
      return std::ranges::any_of(revents, [](short r) { return r != 0; });
    }
  };

  Poller() : epoll_fd_(epoll_create1(EPOLL_CLOEXEC)) {
    if (epoll_fd_ >= 0) std::thread([this] { Run(); }).detach();
  }

  void Run() {
    epoll_event events[64];
    for (;;) {
      int n = epoll_wait(epoll_fd_, events, 64, -1);
      for (int i = 0; i < n; ++i) {
        uint64_t id = events[i].data.u64 >> kIndexBits;
        size_t index = events[i].data.u64 & ((1u << kIndexBits) - 1);
        std::shared_ptr<Waiting> wait;
        {
          std::lock_guard lock(mu_);
          auto it = waits_.find(id);
          if (it == waits_.end()) continue;  // the wait ended meanwhile
          wait = it->second;
        }
        uint32_t e = events[i].events;
        // Unparked under the lock: the fiber cannot see the event and end before the call.
        std::lock_guard lock(wait->mu);
        wait->revents[index] =
            static_cast<short>((e & EPOLLIN ? POLLIN : 0) | (e & EPOLLOUT ? POLLOUT : 0) |
                               (e & EPOLLERR ? POLLERR : 0) | (e & EPOLLHUP ? POLLHUP : 0));
        wait->parker->Unpark();
      }
    }
  }

  const int epoll_fd_;
  std::mutex mu_;
  uint64_t next_id_ = 0;
  std::unordered_map<uint64_t, std::shared_ptr<Waiting>> waits_;
};

}  // namespace

int WaitFds(std::span<pollfd> fds, std::optional<Clock::time_point> deadline) {
  // What is ready already costs no wait.
  int ready = Poll(fds, 0);
  if (ready != 0) return ready;
  Parker* parker = CurrentParker();
  if (!parker) return Poll(fds, PollTimeout(deadline));
  return Poller::Get().Wait(fds, deadline, parker);
}

}  // namespace platform::sync
