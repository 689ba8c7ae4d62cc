/*
 * Run queues a pointer to a Job on the caller's stack, wakes one pool thread and parks on
 * finished_ until that thread has run fn and set done under mu_; the bounded deque is the only
 * place where calls wait.
 */
#include "platform/sync/work_pool.h"

#include <algorithm>

namespace platform::sync {

WorkPool::WorkPool(size_t threads, size_t max_waiting) : max_waiting_(max_waiting) {
  for (size_t i = 0; i < std::max<size_t>(threads, 1); ++i) {
    threads_.emplace_back([this] { Work(); });
  }
}

WorkPool::~WorkPool() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  queued_.notify_all();
  for (auto& t : threads_) t.join();
}

bool WorkPool::Run(const std::function<void()>& fn) {
  Job job{&fn};
  std::unique_lock lock(mu_);
  if (jobs_.size() >= max_waiting_) return false;
  jobs_.push_back(&job);
  queued_.notify_one();
  finished_.Wait(lock, [&] { return job.done; });
  return true;
}

void WorkPool::Work() {
  std::unique_lock lock(mu_);
  for (;;) {
    queued_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
    // Threads wake when stopping_ is set but keep taking jobs until the queue is empty, so callers
    // already queued are still served.
    if (jobs_.empty()) return;
    Job* job = jobs_.front();
    jobs_.pop_front();
    lock.unlock();
    (*job->fn)();
    lock.lock();
    job->done = true;
    finished_.NotifyAll();
  }
}

WorkPool& WorkPool::Cpu() {
  static auto* pool = [] {
    size_t cores = std::max(1u, std::thread::hardware_concurrency());
    return new WorkPool(cores, 16 * cores);
  }();
  return *pool;
}

}  // namespace platform::sync
