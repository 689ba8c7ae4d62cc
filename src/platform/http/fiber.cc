#include "platform/http/fiber.h"

#include <atomic>
#include <boost/asio/defer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/context/fiber.hpp>
#include <boost/context/protected_fixedsize_stack.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/sync/park.h"

namespace http::detail {

namespace {

namespace asio = boost::asio;
namespace sync = platform::sync;

// Stacks of ended fibers kept for the next ones: mapping and unmapping a stack per exchange
// costs more than the exchange. What a kept stack has touched stays committed (a few KiB).
class SpareStacks {
 public:
  boost::context::stack_context Take() {
    {
      std::lock_guard lock(mu_);
      if (!spare_.empty()) {
        boost::context::stack_context sc = spare_.back();
        spare_.pop_back();
        return sc;
      }
    }
    return allocator_.allocate();
  }
  void Give(boost::context::stack_context sc) {
    {
      std::lock_guard lock(mu_);
      if (spare_.size() < kSpareStacks) {
        spare_.push_back(sc);
        return;
      }
    }
    allocator_.deallocate(sc);
  }

 private:
  static constexpr size_t kSpareStacks = 256;
  boost::context::protected_fixedsize_stack allocator_{kFiberStackSize};
  std::mutex mu_;
  std::vector<boost::context::stack_context> spare_;
};

SpareStacks& Stacks() {
  static auto* stacks = new SpareStacks;
  return *stacks;
}

// The stack allocator fibers are made with.
struct StackHandle {
  boost::context::stack_context allocate() { return Stacks().Take(); }
  void deallocate(boost::context::stack_context& sc) { Stacks().Give(sc); }
};

// A fiber runs on whichever I/O thread resumes it, one at a time. Park switches back to that
// thread; Unpark hands the fiber to the io_context to be resumed. The permit and the parked flag
// decide, without a lock, who resumes a fiber that an Unpark and its own Park race for.
class Fiber : public sync::Parker, public std::enable_shared_from_this<Fiber> {
 public:
  Fiber(asio::io_context& io, std::function<void()> fn, StackHandle stack)
      : io_(io),
        fn_(std::move(fn)),
        self_(std::allocator_arg, std::move(stack),
              [this](boost::context::fiber&& thread) { return Run(std::move(thread)); }) {}

  // Keeps the fiber alive until it ends: while it is parked, those who will wake it hold only
  // its Parker.
  void Hold() { held_ = shared_from_this(); }

  // Runs the fiber on the calling I/O thread until it parks or ends.
  void Resume() {
    for (;;) {
      sync::Parker* before = sync::SetCurrentParker(this);
      boost::context::fiber suspended = std::move(self_).resume();
      sync::SetCurrentParker(before);
      if (!suspended) {  // ended
        held_.reset();
        return;
      }
      self_ = std::move(suspended);
      parked_.store(true);
      // An Unpark that came while the fiber was switching out found it not yet parked.
      if (!permit_.load() || !parked_.exchange(false)) return;
    }
  }

  void Park(std::optional<sync::Clock::time_point> deadline) override {
    if (permit_.exchange(false)) return;
    if (deadline) {
      if (!timer_) timer_.emplace(io_);
      timer_->expires_at(*deadline);
      timer_->async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
        if (!ec) self->Unpark();
      });
    }
    thread_ = std::move(thread_).resume();
    permit_.exchange(false);
    if (deadline) timer_->cancel();
  }

  void Unpark() override {
    permit_.store(true);
    if (parked_.exchange(false)) {
      asio::post(io_, [self = shared_from_this()] { self->Resume(); });
    }
  }

 private:
  boost::context::fiber Run(boost::context::fiber&& thread) {
    thread_ = std::move(thread);
    {
      std::function<void()> fn = std::move(fn_);
      fn();
    }
    return std::move(thread_);
  }

  asio::io_context& io_;
  std::function<void()> fn_;
  boost::context::fiber self_;               // the fiber while it is not running
  boost::context::fiber thread_;             // while it runs: the I/O thread's context to park into
  std::optional<asio::steady_timer> timer_;  // made at the first park with a deadline
  std::atomic<bool> permit_{false};
  std::atomic<bool> parked_{false};
  std::shared_ptr<Fiber> held_;
};

}  // namespace

bool StartFiber(asio::io_context& io, std::function<void()> fn, FiberStart start) {
  std::shared_ptr<Fiber> fiber;
  try {
    fiber = std::make_shared<Fiber>(io, std::move(fn), StackHandle{});
  } catch (const std::bad_alloc&) {
    return false;
  } catch (const std::system_error&) {
    return false;
  }
  fiber->Hold();
  if (start == FiberStart::kNow) {
    fiber->Resume();
    return true;
  }
  // Deferred rather than posted: from a pool thread it runs next on the same thread, which is
  // already awake, instead of waking another for it.
  asio::defer(io, [fiber] { fiber->Resume(); });
  return true;
}

}  // namespace http::detail
