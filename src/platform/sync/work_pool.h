// WorkPool runs CPU-bound work (password hashing) on a few threads of its own behind a bounded
// queue, so that such work cannot take every thread of the server and a flood of it is refused
// at once instead of queueing without end. Thread-safe.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/sync/park.h"

namespace platform::sync {

class WorkPool {
 public:
  WorkPool(size_t threads, size_t max_waiting);
  ~WorkPool();
  WorkPool(const WorkPool&) = delete;
  WorkPool& operator=(const WorkPool&) = delete;

  // Runs fn on the pool and waits for it to return (parking a fiber); false at once, fn not run,
  // when max_waiting calls already wait for a thread.
  bool Run(const std::function<void()>& fn);

  // The process's pool: one thread per core, a queue of 16 per core.
  static WorkPool& Cpu();

 private:
  struct Job {
    const std::function<void()>* fn;
    bool done = false;
  };
  void Work();

  const size_t max_waiting_;
  std::mutex mu_;
  std::condition_variable queued_;
  Cond finished_;
  std::deque<Job*> jobs_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace platform::sync
