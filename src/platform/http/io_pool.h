// IoPool runs an io_context on a small set of threads. Exchanges run on fibers that park while
// they wait for the network, so a thread is busy only while there is work; but handler code may
// still block a thread (a disk, a lock, a wait that does not park). A monitor posts a probe
// every few milliseconds: when one has not run by the next look, every thread is held and
// another starts, up to `max_threads`; once the probes run at once again, the threads beyond
// `min_threads` leave, one a second. The monitor also gives the memory freed by finished exchanges
// back to the system, at most once a second (the allocator keeps freed pages otherwise).
// Thread-safe.
#pragma once

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace http::detail {

class IoPool {
 public:
  using LogFunc = std::function<void(const std::string&)>;

  IoPool(boost::asio::io_context& io, size_t min_threads, size_t max_threads, LogFunc log);
  ~IoPool();  // Stop()
  IoPool(const IoPool&) = delete;
  IoPool& operator=(const IoPool&) = delete;

  // Starts the minimum number of threads (at least one, or the start fails) and the monitor.
  bool Start();
  // An exchange ended: what it freed goes back to the system at the monitor's next turn.
  void NoteExchangeEnded() { ended_.store(true, std::memory_order_relaxed); }
  // Stops the io_context and waits for every thread to leave. Not from a pool thread.
  void Stop();

 private:
  // REQUIRES: mu_ held.
  bool SpawnLocked();
  void Run();
  void Monitor();

  boost::asio::io_context& io_;
  const size_t min_threads_;
  const size_t max_threads_;
  const LogFunc log_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::atomic<bool> probe_pending_{false};
  std::atomic<bool> ended_{false};

  mutable std::mutex mu_;
  std::condition_variable changed_;
  size_t threads_ = 0;
  bool stopping_ = false;
  std::thread monitor_;
};

}  // namespace http::detail
