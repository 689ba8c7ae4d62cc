#include "platform/sync/park.h"

#include <algorithm>

namespace platform::sync {

namespace {
thread_local Parker* current = nullptr;
}  // namespace

// Not inlined: a fiber may resume on another thread, and a compiler that kept the address of
// this thread's variable across the switch would read the old thread's.
__attribute__((noinline)) Parker* CurrentParker() { return current; }

__attribute__((noinline)) Parker* SetCurrentParker(Parker* p) {
  Parker* before = current;
  current = p;
  return before;
}

void Cond::NotifyAll() {
  {
    std::lock_guard lock(parked_mu_);
    for (Parker* p : parked_) p->Unpark();
  }
  cv_.notify_all();
}

void Cond::WaitOnce(std::unique_lock<std::mutex>& lock, std::optional<Clock::time_point> deadline) {
  Parker* p = CurrentParker();
  if (!p) {
    if (deadline) {
      cv_.wait_until(lock, *deadline);
    } else {
      cv_.wait(lock);
    }
    return;
  }
  {
    // Listed before lock is released: a notifier that changes the state afterwards sees it.
    std::lock_guard parked(parked_mu_);
    parked_.push_back(p);
  }
  lock.unlock();
  p->Park(deadline);
  {
    std::lock_guard parked(parked_mu_);
    parked_.erase(std::find(parked_.begin(), parked_.end(), p));
  }
  lock.lock();
}

}  // namespace platform::sync
