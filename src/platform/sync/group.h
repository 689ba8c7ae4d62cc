// Group: tasks run on threads of the group's own, at most a limit of them at once; a thread
// whose task ended takes the next one, so a group starts no more threads than ran at once.
// Wait answers the first error. A group made with a parent context hands its tasks a context that
// ends at the first failure or when Wait returns. When no thread can be had (a process or memory
// limit), a task runs on the caller's thread instead, so tasks must not wait for each other.
// Thread-safe.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/context/context.h"
#include "platform/errors/errors.h"

// Nested under platform: a top-level "sync" would clash with the POSIX function sync().
namespace platform::sync {

class Group {
 public:
  // A group whose Ctx() never ends.
  Group();
  // A group whose Ctx() derives from parent and is cancelled at the first failure or by Wait.
  explicit Group(const context::Context& parent);
  // Waits for the running tasks.
  ~Group();
  Group(const Group&) = delete;
  Group& operator=(const Group&) = delete;

  const context::Context& Ctx() const { return ctx_; }
  // At most n tasks at once; n < 0 removes the limit. Call before Go.
  void SetLimit(int n);
  // Starts fn, first waiting while the limit is reached.
  void Go(std::function<errors::Error()> fn);
  // Starts fn unless the limit is reached; answers whether it started.
  bool TryGo(std::function<errors::Error()> fn);
  // Waits for every task, ends Ctx() and answers the first error.
  errors::Error Wait();

 private:
  using task = std::function<errors::Error()>;
  // REQUIRES: lock holds mu_, a free slot. May release the lock while a task runs here.
  void start(std::unique_lock<std::mutex>& lock, task fn);
  // A thread of the group: runs fn, then every task handed to it, until Wait ends it.
  void work(task fn);
  // Counts a task's end and keeps the first error. REQUIRES: lock holds mu_ (released while
  // cancelling).
  void ended(std::unique_lock<std::mutex>& lock, errors::Error err);

  context::Context ctx_;
  context::CancelFunc cancel_;
  std::mutex mu_;
  std::condition_variable cv_;    // a task ended
  std::condition_variable work_;  // a task was handed over, or the threads are to end
  int limit_ = -1;
  int running_ = 0;
  int idle_ = 0;  // threads waiting for a task that no task was handed to yet
  bool closing_ = false;
  std::deque<task> handed_;
  errors::Error first_;
  std::vector<std::thread> threads_;
};

}  // namespace platform::sync
