#include "platform/http/fiber.h"

#include <boost/asio/defer.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/context/protected_fixedsize_stack.hpp>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/sync/park.h"

namespace http::detail {

namespace {

namespace asio = boost::asio;
namespace sync = platform::sync;

// Parks by waiting on a timer of the fiber's strand; Unpark cancels that wait. Both run on the
// strand, so an Unpark that comes before the wait began is kept in woken_.
class Fiber : public sync::Parker, public std::enable_shared_from_this<Fiber> {
 public:
  explicit Fiber(asio::io_context& io) : strand_(asio::make_strand(io)), timer_(strand_) {}

  void Park(std::optional<sync::Clock::time_point> deadline) override {
    sync::SetCurrentParker(nullptr);
    if (!woken_) {
      timer_.expires_at(deadline ? *deadline : sync::Clock::time_point::max());
      boost::system::error_code ec;
      timer_.async_wait((*yield_)[ec]);
    }
    woken_ = false;
    sync::SetCurrentParker(this);
  }

  void Unpark() override {
    asio::post(strand_, [self = shared_from_this()] {
      self->woken_ = true;
      self->timer_.cancel();
    });
  }

  asio::strand<asio::io_context::executor_type> strand_;
  asio::steady_timer timer_;
  asio::yield_context* yield_ = nullptr;
  bool woken_ = false;  // on the strand
};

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

// A fiber's stack, taken when the fiber is asked for (so that running out of memory is known
// at once) and handed to it when it starts; given back here if it never does.
struct TakenStack {
  TakenStack() : context(Stacks().Take()) {}
  ~TakenStack() {
    if (!handed_over) Stacks().Give(context);
  }
  boost::context::stack_context context;
  bool handed_over = false;
};

// The stack allocator the fiber is started with: it answers the stack already taken.
struct StackHandle {
  boost::context::stack_context allocate() {
    stack->handed_over = true;
    return stack->context;
  }
  void deallocate(boost::context::stack_context& sc) { Stacks().Give(sc); }
  std::shared_ptr<TakenStack> stack;
};

}  // namespace

bool StartFiber(asio::io_context& io, std::function<void()> fn) {
  std::shared_ptr<Fiber> fiber;
  std::shared_ptr<TakenStack> stack;
  try {
    fiber = std::make_shared<Fiber>(io);
    stack = std::make_shared<TakenStack>();
  } catch (const std::bad_alloc&) {
    return false;
  } catch (const std::system_error&) {
    return false;
  }
  // Started from the queue, never inline: the caller may hold locks the exchange takes. Deferred
  // rather than posted: from a pool thread it runs next on the same thread, which is already
  // awake, instead of waking another for it.
  asio::defer(io, [fiber, stack, fn = std::move(fn)]() mutable {
    asio::spawn(
        asio::any_io_executor(fiber->strand_), std::allocator_arg, StackHandle{stack},
        [fiber, fn = std::move(fn)](asio::yield_context yield) {
          fiber->yield_ = &yield;
          sync::SetCurrentParker(fiber.get());
          fn();
          sync::SetCurrentParker(nullptr);
        },
        asio::detached);
  });
  return true;
}

}  // namespace http::detail
