// Parking: code with a blocking style waits without holding a thread when it runs on a fiber.
// A fiber scheduler installs its Parker for the code it runs; waits below then suspend the
// fiber (its thread serves others meanwhile) instead of blocking the thread. On a plain thread
// they block it as usual.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <vector>

// Nested under platform: a top-level "sync" would clash with the POSIX function sync().
namespace platform::sync {

using Clock = std::chrono::steady_clock;

class Parker {
 public:
  virtual ~Parker() = default;
  // Suspends the calling fiber until Unpark is called or the deadline passes; may return early
  // (callers check what they wait for again). An Unpark that came first makes it return at once.
  virtual void Park(std::optional<Clock::time_point> deadline) = 0;
  // Wakes the parked fiber, or makes its next Park return at once. From any thread.
  virtual void Unpark() = 0;
};

// The Parker of the fiber running on this thread, or null on a plain thread.
Parker* CurrentParker();
// Sets it (a fiber scheduler, around the code it runs); answers the previous one.
Parker* SetCurrentParker(Parker* p);

// A condition variable that parks a fiber instead of blocking its thread. Waiters hold lock
// (the mutex guarding what they wait for); notifiers may or may not hold it.
class Cond {
 public:
  // Waits until pred() holds.
  template <class Pred>
  void Wait(std::unique_lock<std::mutex>& lock, Pred pred) {
    while (!pred()) WaitOnce(lock, std::nullopt);
  }
  // Waits until pred() holds or deadline passes; answers pred().
  template <class Pred>
  bool WaitUntil(std::unique_lock<std::mutex>& lock, Clock::time_point deadline, Pred pred) {
    while (!pred()) {
      if (Clock::now() >= deadline) return pred();
      WaitOnce(lock, deadline);
    }
    return true;
  }
  void NotifyAll();

 private:
  // One wait, which may end early. REQUIRES: lock held.
  void WaitOnce(std::unique_lock<std::mutex>& lock, std::optional<Clock::time_point> deadline);

  std::condition_variable cv_;
  std::mutex parked_mu_;
  std::vector<Parker*> parked_;
};

}  // namespace platform::sync
