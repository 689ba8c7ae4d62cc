#include "platform/http/io_pool.h"

#include <malloc.h>
#include <pthread.h>

#include <boost/asio/post.hpp>
#include <csignal>
#include <system_error>

#include "platform/fmt/fmt.h"

// Defined when the process runs on tcmalloc, as the service's own binary does.
extern "C" void MallocExtension_ReleaseFreeMemory() __attribute__((weak));

namespace http::detail {

namespace {
// Set on a thread by the retire job it ran: it leaves once that job returns.
thread_local bool retiring = false;
// How often the monitor looks whether the last probe ran.
constexpr auto kProbePeriod = std::chrono::milliseconds(100);
// Looks in a row at which the last probe had run before a thread beyond the minimum retires.
constexpr int kCalmLooksToRetire = 10;
// How often at most freed memory is given back.
constexpr auto kTrimPeriod = std::chrono::seconds(1);

// Hands the heap's free pages back to the system, whichever allocator the process runs on.
void ReleaseFreeMemory() {
  if (MallocExtension_ReleaseFreeMemory) {
    MallocExtension_ReleaseFreeMemory();
  } else {
    malloc_trim(0);
  }
}
}  // namespace

IoPool::IoPool(boost::asio::io_context& io, size_t min_threads, size_t max_threads, LogFunc log)
    : io_(io),
      min_threads_(std::max<size_t>(min_threads, 1)),
      max_threads_(std::max(max_threads, std::max<size_t>(min_threads, 1))),
      log_(std::move(log)) {
  work_.emplace(io_.get_executor());
}

IoPool::~IoPool() { Stop(); }

bool IoPool::Start() {
  std::lock_guard lock(mu_);
  while (threads_ < min_threads_) {
    if (!SpawnLocked()) {
      if (threads_ == 0) return false;
      break;
    }
  }
  if (!monitor_.joinable()) {
    try {
      monitor_ = std::thread([this] { Monitor(); });
    } catch (const std::system_error& e) {
      log_(fmt::Sprintf("http: cannot start the server's monitor: %s", e.what()));
    }
  }
  return true;
}

bool IoPool::SpawnLocked() {
  try {
    std::thread([this] { Run(); }).detach();
  } catch (const std::system_error& e) {
    log_(fmt::Sprintf("http: cannot start a server thread (%d running): %s", threads_, e.what()));
    return false;
  }
  ++threads_;
  return true;
}

void IoPool::Monitor() {
  auto last_trim = std::chrono::steady_clock::now();
  int calm = 0;  // looks in a row at which the probe had run
  std::unique_lock lock(mu_);
  while (!stopping_) {
    auto now = std::chrono::steady_clock::now();
    if (now - last_trim >= kTrimPeriod && ended_.exchange(false, std::memory_order_relaxed)) {
      last_trim = now;
      lock.unlock();
      ReleaseFreeMemory();
      lock.lock();
    }
    if (probe_pending_.load()) {
      calm = 0;
      if (threads_ < max_threads_) SpawnLocked();
    } else {
      // Threads the load needed no more leave one by one while the probes run at once (an idle
      // time per thread would not do: the probes alone keep every thread busy now and then).
      if (++calm >= kCalmLooksToRetire && threads_ > min_threads_) {
        calm = 0;
        boost::asio::post(io_, [] { retiring = true; });
      }
      probe_pending_ = true;
      boost::asio::post(io_, [this] { probe_pending_ = false; });
    }
    changed_.wait_for(lock, kProbePeriod, [&] { return stopping_; });
  }
}

void IoPool::Run() {
  // A peer that goes away while a file is being sent makes the kernel raise SIGPIPE on the
  // writing thread, which would end the process; blocked, it leaves only the write's error.
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
  for (;;) {
    try {
      io_.run_one();
    } catch (const std::exception& e) {
      log_(fmt::Sprintf("http: uncaught exception in the server: %s", e.what()));
    } catch (...) {
      log_("http: uncaught exception in the server");
    }
    if (io_.stopped() || retiring) break;
  }
  std::lock_guard lock(mu_);
  --threads_;
  changed_.notify_all();
}

void IoPool::Stop() {
  std::unique_lock lock(mu_);
  if (!stopping_) {
    stopping_ = true;
    work_.reset();
    io_.stop();
    changed_.notify_all();
  }
  changed_.wait(lock, [&] { return threads_ == 0; });
  if (monitor_.joinable() && monitor_.get_id() != std::this_thread::get_id()) {
    std::thread monitor = std::move(monitor_);
    lock.unlock();
    monitor.join();
  }
}

}  // namespace http::detail
