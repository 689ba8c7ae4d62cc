// Context carries cancellation, a deadline and request-scoped values across API boundaries.
// Copies share state; all methods are thread-safe.
#pragma once

#include <any>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "platform/errors/errors.h"

namespace context {

using Clock = std::chrono::steady_clock;

// Returned by Err when the context was cancelled ("context canceled").
extern const errors::Error Canceled;
// Returned by Err when the deadline passed ("context deadline exceeded").
extern const errors::Error DeadlineExceeded;

namespace detail {
struct CancelState;
struct Node;
}  // namespace detail

// Unregisters a callback added with OnDone when destroyed (or on Reset).
class Registration {
 public:
  Registration() = default;
  Registration(std::weak_ptr<detail::CancelState> state, uint64_t id)
      : state_(std::move(state)), id_(id) {}
  Registration(Registration&& other) noexcept { *this = std::move(other); }
  Registration& operator=(Registration&& other) noexcept;
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;
  ~Registration() { Reset(); }
  void Reset();

 private:
  std::weak_ptr<detail::CancelState> state_;
  uint64_t id_ = 0;
};

class Context {
 public:
  // A background context: never done, no values.
  Context();

  // Whether the context has been cancelled or its deadline has passed.
  bool Done() const;
  // Canceled or DeadlineExceeded once done; empty before.
  errors::Error Err() const;
  // Blocks until the context is done.
  void Wait() const;
  // Blocks until the context is done or timeout passes; returns Done().
  bool WaitFor(Clock::duration timeout) const;
  std::optional<Clock::time_point> Deadline() const;
  // The value stored under key by the nearest WithValue, or null.
  const std::any* Value(const std::string& key) const;
  // Runs fn once when the context ends (at once, on this thread, if it already has).
  [[nodiscard]] Registration OnDone(std::function<void()> fn) const;

 private:
  friend struct Access;
  explicit Context(std::shared_ptr<const detail::Node> node) : node_(std::move(node)) {}
  std::shared_ptr<const detail::Node> node_;
};

using CancelFunc = std::function<void()>;

Context Background();
std::pair<Context, CancelFunc> WithCancel(const Context& parent);
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock::duration timeout);
Context WithValue(const Context& parent, std::string key, std::any value);

// Sleeps for d unless ctx ends first; returns false when it ended.
bool Sleep(const Context& ctx, Clock::duration d);

}  // namespace context
