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

void Group::Go(std::function<errors::Error()> fn) {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return limit_ < 0 || running_ < limit_; });
  start(lock, std::move(fn));
  reap(lock);
}

bool Group::TryGo(std::function<errors::Error()> fn) {
  std::unique_lock lock(mu_);
  if (limit_ >= 0 && running_ >= limit_) return false;
  start(lock, std::move(fn));
  reap(lock);
  return true;
}

errors::Error Group::Wait() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return running_ == 0; });
  finished_.clear();
  std::list<std::thread> done = std::move(threads_);
  threads_.clear();
  errors::Error first = first_;
  lock.unlock();
  for (std::thread& t : done) t.join();
  cancel_();
  return first;
}

void Group::start(std::unique_lock<std::mutex>& lock, std::function<errors::Error()> fn) {
  ++running_;
  auto task = std::make_shared<std::function<errors::Error()>>(std::move(fn));
  auto self = threads_.emplace(threads_.end());
  try {
    // The thread takes mu_ before it touches its own entry, so the assignment happens first.
    *self = std::thread([this, self, task] {
      errors::Error err = (*task)();
      std::unique_lock lock(mu_);
      ended(lock, err);
      finished_.push_back(self);
    });
  } catch (const std::system_error&) {
    threads_.erase(self);
    lock.unlock();
    errors::Error err = (*task)();
    lock.lock();
    ended(lock, err);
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

void Group::reap(std::unique_lock<std::mutex>& lock) {
  if (finished_.empty()) return;
  std::list<std::thread> done;
  for (auto it : finished_) done.splice(done.end(), threads_, it);
  finished_.clear();
  lock.unlock();
  for (std::thread& t : done) t.join();
  lock.lock();
}

}  // namespace platform::sync
