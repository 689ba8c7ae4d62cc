// IoPool runs an io_context on an elastic set of threads. Completion handlers may block (the
// server runs a whole HTTP exchange inline in one, so the thread that read a request header
// serves it without a hand-over); before blocking, a handler calls BeginBlocking, which keeps
// at least one thread free to drive the reactor, starting another one when needed, and refuses
// when `max_blocking` handlers already block or no thread can be started. Threads beyond
// `min_threads` leave after a while without work. Thread-safe.
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace http::detail {

class IoPool {
 public:
  using LogFunc = std::function<void(const std::string&)>;

  IoPool(boost::asio::io_context& io, size_t min_threads, size_t max_blocking, LogFunc log,
         std::chrono::milliseconds idle_exit = std::chrono::seconds(30));
  ~IoPool();  // Stop()
  IoPool(const IoPool&) = delete;
  IoPool& operator=(const IoPool&) = delete;

  // Starts the minimum number of threads (at least one, or the start fails).
  bool Start();
  // Whether the calling handler may block; when true, EndBlocking must follow.
  bool BeginBlocking();
  void EndBlocking();
  // Stops the io_context and waits for every thread to leave. Not from a pool thread.
  void Stop();

 private:
  // REQUIRES: mu_ held.
  bool SpawnLocked();
  void Run();

  boost::asio::io_context& io_;
  const size_t min_threads_;
  const size_t max_blocking_;
  const LogFunc log_;
  const std::chrono::milliseconds idle_exit_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;

  mutable std::mutex mu_;
  std::condition_variable exited_;
  size_t threads_ = 0;
  size_t blocking_ = 0;
  bool stopping_ = false;
};

}  // namespace http::detail
