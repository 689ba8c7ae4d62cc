#include "platform/http/curl_perform.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/sync/fd_wait.h"

namespace http {

namespace {

using Clock = platform::sync::Clock;

// What libcurl asks to be watched, as its callbacks tell it: sockets with their directions,
// and when its timers are due.
struct Watch {
  std::map<curl_socket_t, int> sockets;  // CURL_POLL_IN, CURL_POLL_OUT or CURL_POLL_INOUT
  std::optional<Clock::time_point> due;
};

int OnSocket(CURL*, curl_socket_t s, int what, void* data, void*) {
  auto* watch = static_cast<Watch*>(data);
  if (what == CURL_POLL_REMOVE) {
    watch->sockets.erase(s);
  } else {
    watch->sockets[s] = what;
  }
  return 0;
}

int OnTimer(CURLM*, long timeout_ms, void* data) {
  auto* watch = static_cast<Watch*>(data);
  if (timeout_ms < 0) {
    watch->due.reset();
  } else {
    watch->due = Clock::now() + std::chrono::milliseconds(timeout_ms);
  }
  return 0;
}

// An eventfd that the end of a context makes readable. The wake-up may run on another thread
// after the transfer: it then finds the descriptor gone.
class Waker {
 public:
  Waker() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  int fd() const { return fd_; }
  void Wake() {
    std::lock_guard lock(mu_);
    uint64_t one = 1;
    if (fd_ >= 0) (void)!::write(fd_, &one, sizeof one);
  }
  void Close() {
    std::lock_guard lock(mu_);
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  std::mutex mu_;
  int fd_;
};

// Runs the transfers of multi until none is left or ctx ends; false when libcurl failed.
bool Drive(CURLM* multi, Watch& watch, int wake_fd, const context::Context& ctx, int& running) {
  std::vector<pollfd> fds;
  while (running > 0 && !ctx.Done()) {
    if (watch.due && *watch.due <= Clock::now()) {
      watch.due.reset();
      if (curl_multi_socket_action(multi, CURL_SOCKET_TIMEOUT, 0, &running) != CURLM_OK) {
        return false;
      }
      continue;
    }
    fds.assign(1, pollfd{wake_fd, POLLIN, 0});
    for (auto [s, what] : watch.sockets) {
      short events = static_cast<short>((what & CURL_POLL_IN ? POLLIN : 0) |
                                        (what & CURL_POLL_OUT ? POLLOUT : 0));
      fds.push_back(pollfd{s, events, 0});
    }
    // Waiting parks the fiber a transfer runs on, and blocks a plain thread.
    if (platform::sync::WaitFds(fds, watch.due) < 0 && errno != EINTR) return false;
    for (size_t i = 1; i < fds.size(); ++i) {
      short r = fds[i].revents;
      if (r == 0) continue;
      int mask = (r & POLLIN ? CURL_CSELECT_IN : 0) | (r & POLLOUT ? CURL_CSELECT_OUT : 0) |
                 (r & (POLLERR | POLLHUP | POLLNVAL) ? CURL_CSELECT_ERR : 0);
      if (curl_multi_socket_action(multi, fds[i].fd, mask, &running) != CURLM_OK) return false;
    }
  }
  return true;
}

}  // namespace

CURLcode PerformUntilDone(CURL* h, CURLM* multi, const context::Context& ctx) {
  auto waker = std::make_shared<Waker>();
  if (waker->fd() < 0) return CURLE_OUT_OF_MEMORY;
  Watch watch;
  curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, OnSocket);
  curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, &watch);
  curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, OnTimer);
  curl_multi_setopt(multi, CURLMOPT_TIMERDATA, &watch);
  CURLcode rc = CURLE_OK;
  if (curl_multi_add_handle(multi, h) != CURLM_OK) {
    rc = CURLE_FAILED_INIT;
  } else {
    context::Registration woken = ctx.OnDone([waker] { waker->Wake(); });
    int running = 1;
    if (!Drive(multi, watch, waker->fd(), ctx, running)) rc = CURLE_FAILED_INIT;
    if (rc == CURLE_OK && running > 0) rc = CURLE_ABORTED_BY_CALLBACK;
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == h) rc = msg->data.result;
    }
    woken.Reset();
    curl_multi_remove_handle(multi, h);
  }
  waker->Close();
  // The callbacks point at this call's watch: the multi keeps none of them.
  curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, nullptr);
  curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, nullptr);
  curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, nullptr);
  curl_multi_setopt(multi, CURLMOPT_TIMERDATA, nullptr);
  return rc;
}

}  // namespace http
