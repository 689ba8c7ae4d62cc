#include "platform/sync/group.h"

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
  start(std::move(fn));
  reap(lock);
}

bool Group::TryGo(std::function<errors::Error()> fn) {
  std::unique_lock lock(mu_);
  if (limit_ >= 0 && running_ >= limit_) return false;
  start(std::move(fn));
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

void Group::start(std::function<errors::Error()> fn) {
  ++running_;
  auto self = threads_.emplace(threads_.end());
  // The thread takes mu_ before it touches its own entry, so the assignment below happens first.
  *self = std::thread([this, self, fn = std::move(fn)] {
    errors::Error err = fn();
    std::unique_lock lock(mu_);
    if (err && !first_) {
      first_ = err;
      // Cancellation runs the context's callbacks; they must not find mu_ held. The group
      // outlives this thread because running_ is still counted.
      lock.unlock();
      cancel_();
      lock.lock();
    }
    --running_;
    finished_.push_back(self);
    cv_.notify_all();
  });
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
