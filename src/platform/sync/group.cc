/*
 * Runs tasks on worker threads that are reused between tasks, under an optional limit on how many
 * run at once. Go and TryGo count a task into running_, then hand it to an idle worker through
 * handed_, start a new thread, or run it on the caller when no thread can be made. Each finished
 * task goes through ended, which keeps the first error and cancels the group's context. Wait
 * blocks until running_ is zero, then joins the workers and returns that error.
 */
#include "platform/sync/group.h"

#include <system_error>
#include <utility>

namespace platform::sync {

Group::Group() : ctx_(context::Background()), cancel_([] {}) {}

Group::Group(const context::Context& parent) {
  auto [ctx, cancel] = context::WithCancel(parent);
  ctx_ = std::move(ctx);
  cancel_ = std::move(cancel);
}

Group::~Group() { Wait(); }

void Group::SetLimit(int n) {
  std::lock_guard lock(mu_);
  limit_ = n;
}

void Group::Go(task fn) {
  std::unique_lock lock(mu_);
  // A negative limit means no limit. Otherwise Go blocks until ended frees a slot and notifies
  // cv_.
  cv_.wait(lock, [&] { return limit_ < 0 || running_ < limit_; });
  start(lock, std::move(fn));
}

bool Group::TryGo(task fn) {
  std::unique_lock lock(mu_);
  if (limit_ >= 0 && running_ >= limit_) return false;
  start(lock, std::move(fn));
  return true;
}

errors::Error Group::Wait() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return running_ == 0; });
  closing_ = true;
  work_.notify_all();
  std::vector<std::thread> done = std::move(threads_);
  threads_.clear();
  errors::Error first = first_;
  lock.unlock();
  // Joining happens without mu_ held, because each worker must take mu_ to see closing_ and leave.
  for (std::thread& t : done) t.join();
  lock.lock();
  closing_ = false;
  idle_ = 0;
  lock.unlock();
  cancel_();
  return first;
}

void Group::start(std::unique_lock<std::mutex>& lock, task fn) {
  ++running_;
  if (idle_ > 0) {
    --idle_;
    handed_.push_back(std::move(fn));
    work_.notify_one();
    return;
  }
  auto shared = std::make_shared<task>(std::move(fn));
  try {
    threads_.emplace_back([this, shared] { work(std::move(*shared)); });
    return;
  } catch (const std::system_error&) {
    // No thread could be had: the task runs here.
  }
  lock.unlock();
  errors::Error err = (*shared)();
  lock.lock();
  ended(lock, err);
}

void Group::work(task fn) {
  while (true) {
    errors::Error err = fn();
    std::unique_lock lock(mu_);
    ended(lock, err);
    ++idle_;
    // A worker stays parked here until it is handed a task or Wait sets closing_.
    work_.wait(lock, [&] { return !handed_.empty() || closing_; });
    if (handed_.empty()) return;
    fn = std::move(handed_.front());
    handed_.pop_front();
  }
}

void Group::ended(std::unique_lock<std::mutex>& lock, errors::Error err) {
  if (err && !first_) {
    first_ = err;
    // Cancellation runs the context's callbacks; they must not find mu_ held. The group
    // outlives the task because running_ is still counted.
    lock.unlock();
    cancel_();
    lock.lock();
  }
  --running_;
  cv_.notify_all();
}

}  // namespace platform::sync
