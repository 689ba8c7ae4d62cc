#include "platform/http/io_pool.h"

#include <pthread.h>

#include <csignal>
#include <system_error>
#include <thread>

#include "platform/fmt/fmt.h"

namespace http::detail {

IoPool::IoPool(boost::asio::io_context& io, size_t min_threads, size_t max_blocking, LogFunc log,
               std::chrono::milliseconds idle_exit)
    : io_(io),
      min_threads_(std::max<size_t>(min_threads, 1)),
      max_blocking_(std::max<size_t>(max_blocking, 1)),
      log_(std::move(log)),
      idle_exit_(idle_exit) {
  work_.emplace(io_.get_executor());
}

IoPool::~IoPool() { Stop(); }

bool IoPool::Start() {
  std::lock_guard lock(mu_);
  while (threads_ < min_threads_) {
    if (!SpawnLocked()) return threads_ > 0;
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

bool IoPool::BeginBlocking() {
  std::lock_guard lock(mu_);
  if (blocking_ >= max_blocking_) {
    log_(fmt::Sprintf("http: all %d workers are busy", max_blocking_));
    return false;
  }
  // The caller is one of the free threads; another must stay free to drive the reactor.
  if (threads_ - blocking_ < 2 && !SpawnLocked()) return false;
  ++blocking_;
  return true;
}

void IoPool::EndBlocking() {
  std::lock_guard lock(mu_);
  --blocking_;
}

void IoPool::Run() {
  // A peer that goes away while a file is being sent makes the kernel raise SIGPIPE on the
  // writing thread, which would end the process; blocked, it leaves only the write's error.
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
  for (;;) {
    size_t ran = 0;
    try {
      ran = io_.run_one_for(idle_exit_);
    } catch (const std::exception& e) {
      log_(fmt::Sprintf("http: uncaught exception in the server: %s", e.what()));
      ran = 1;
    } catch (...) {
      log_("http: uncaught exception in the server");
      ran = 1;
    }
    if (io_.stopped()) break;
    if (ran == 0) {
      std::lock_guard lock(mu_);
      if (threads_ > min_threads_ && threads_ - blocking_ > 1) {
        --threads_;
        exited_.notify_all();
        return;
      }
    }
  }
  std::lock_guard lock(mu_);
  --threads_;
  exited_.notify_all();
}

void IoPool::Stop() {
  std::unique_lock lock(mu_);
  if (stopping_) {
    exited_.wait(lock, [&] { return threads_ == 0; });
    return;
  }
  stopping_ = true;
  work_.reset();
  io_.stop();
  exited_.wait(lock, [&] { return threads_ == 0; });
}

}  // namespace http::detail
