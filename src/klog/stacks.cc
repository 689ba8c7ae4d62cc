#include "klog/stacks.h"

#include <cxxabi.h>
#include <dirent.h>
#include <execinfo.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

namespace klog::detail {
namespace {

constexpr int kMaxFrames = 64;
// Longest texts kept: one thread's stack, every thread's stacks.
constexpr size_t kOneLimit = size_t{10000} << 4;
constexpr size_t kAllLimit = size_t{100000} << 4;
// How long another thread gets to answer a request for its frames.
constexpr auto kAnswerTimeout = std::chrono::milliseconds(100);

pid_t gettid() { return static_cast<pid_t>(syscall(SYS_gettid)); }

// The one request in flight for another thread's frames; that thread's signal handler fills it.
struct stackRequest {
  std::atomic<pid_t> tid{0};
  void* frames[kMaxFrames];
  std::atomic<int> count{-1};
};
stackRequest request;

void onStackSignal(int) {
  if (gettid() != request.tid.load(std::memory_order_acquire)) return;
  int saved = errno;
  int n = backtrace(request.frames, kMaxFrames);
  request.count.store(n, std::memory_order_release);
  errno = saved;
}

// "binary(mangled+0x1f) [0x4005d0]" with the name demangled when it can be.
std::string demangle(const char* symbol) {
  std::string s(symbol);
  size_t open = s.find('(');
  size_t plus = open == std::string::npos ? open : s.find('+', open);
  if (plus == std::string::npos || plus == open + 1) return s;
  int status = 0;
  char* name =
      abi::__cxa_demangle(s.substr(open + 1, plus - open - 1).c_str(), nullptr, nullptr, &status);
  if (status != 0 || name == nullptr) return s;
  std::string out = s.substr(0, open + 1) + name + s.substr(plus);
  std::free(name);
  return out;
}

void appendStack(std::string& out, pid_t tid, void* const* frames, int n) {
  out += "thread " + std::to_string(tid) + " [running]:\n";
  if (n < 0) {
    out += "  (no answer)\n\n";
    return;
  }
  char** symbols = backtrace_symbols(frames, n);
  for (int i = 0; i < n; ++i) {
    out += "  ";
    out += symbols != nullptr ? demangle(symbols[i]) : "?";
    out += '\n';
  }
  std::free(symbols);
  out += '\n';
}

std::vector<pid_t> threadIds() {
  std::vector<pid_t> ids;
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return ids;
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] != '.') ids.push_back(static_cast<pid_t>(std::atoi(e->d_name)));
  }
  closedir(dir);
  return ids;
}

// Asks thread tid for its frames through a signal; the count, or -1 when it gave no answer.
int framesOf(pid_t tid, void** frames) {
  request.count.store(-1, std::memory_order_relaxed);
  request.tid.store(tid, std::memory_order_release);
  int n = -1;
  if (syscall(SYS_tgkill, getpid(), tid, SIGRTMIN + 7) == 0) {
    auto deadline = std::chrono::steady_clock::now() + kAnswerTimeout;
    while (std::chrono::steady_clock::now() < deadline) {
      n = request.count.load(std::memory_order_acquire);
      if (n >= 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (n >= 0) std::memcpy(frames, request.frames, sizeof(void*) * n);
  }
  request.tid.store(0, std::memory_order_release);
  return n;
}

}  // namespace

std::string stacks(bool all) {
  std::string out;
  void* frames[kMaxFrames];
  pid_t self = gettid();
  // The first backtrace also loads the unwinder, so the signal handlers need not.
  appendStack(out, self, frames, backtrace(frames, kMaxFrames));
  if (all) {
    struct sigaction action {
    }, old{};
    action.sa_handler = onStackSignal;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    sigaction(SIGRTMIN + 7, &action, &old);
    for (pid_t tid : threadIds()) {
      if (tid == self) continue;
      appendStack(out, tid, frames, framesOf(tid, frames));
      if (out.size() >= kAllLimit) break;
    }
    sigaction(SIGRTMIN + 7, &old, nullptr);
  }
  size_t limit = all ? kAllLimit : kOneLimit;
  if (out.size() > limit) out.resize(limit);
  return out;
}

}  // namespace klog::detail
