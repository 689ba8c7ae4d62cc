/*
 * Cancellable, value-carrying contexts built as a chain of immutable Nodes, each pointing at its
 * parent. Value lookups walk up that chain, while cancellation lives in a CancelState shared by a
 * context and the value-only contexts derived from it. WithDeadline creates a new state, hooks it
 * onto the parent's state through OnDone so that the parent's end passes down, and hands any
 * deadline of its own to the single Timers thread. Cancel acts only once: it records the reason,
 * wakes the waiters, unhooks from the parent, removes the timer entry and runs the callbacks. A
 * Registration takes a callback back out.
 */
#include "platform/context/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace context {

const errors::Error Canceled = errors::New("context canceled");
const errors::Error DeadlineExceeded = errors::New("context deadline exceeded");

namespace detail {

// Cancellation state shared by a cancellable context and every context derived from it that
// adds only values.
struct CancelState : std::enable_shared_from_this<CancelState> {
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  errors::Error err;
  std::optional<Clock::time_point> deadline;
  std::map<uint64_t, std::function<void()>> callbacks;
  uint64_t next_id = 1;
  Registration parent_link;
  std::function<void()> stop_timer;  // takes the deadline out of the timers' queue

  // Everything to run is moved out under the lock and used after the lock is released. Callbacks
  // cancel child states, and stop_timer locks the timer queue, so running them under mu would nest
  // locks. A second Cancel returns at once, so the first reason wins.
  void Cancel(const errors::Error& why) {
    std::map<uint64_t, std::function<void()>> run;
    Registration link;
    std::function<void()> stop;
    {
      std::lock_guard lock(mu);
      if (err) return;
      err = why;
      run.swap(callbacks);
      link = std::move(parent_link);
      stop.swap(stop_timer);
    }
    cv.notify_all();
    // Resetting the link erases this state's callback from the parent's map; stopping the timer
    // drops the queue entry instead of leaving it until its deadline.
    link.Reset();
    if (stop) stop();
    for (auto& [id, fn] : run) fn();
  }

  errors::Error Err() const {
    std::lock_guard lock(mu);
    return err;
  }
};

struct Node {
  std::shared_ptr<const Node> parent;
  std::shared_ptr<CancelState> cancel;  // nearest cancellable state; null for background
  std::string key;
  std::any value;
  bool has_value = false;
};

}  // namespace detail

namespace {

using detail::CancelState;

// One thread for every deadline in the process. A context cancelled before its deadline takes
// its entry out at once: many short-lived timeouts (one per line of a log stream) would
// otherwise keep their state allocated until their deadlines pass.
class Timers {
 public:
  using Key = std::pair<Clock::time_point, uint64_t>;

  // The instance is allocated and never destroyed, so the detached thread never outlives the
  // object it uses.
  static Timers& Get() {
    static Timers* timers = new Timers();
    return *timers;
  }
  Key Add(Clock::time_point when, std::weak_ptr<CancelState> state) {
    Key key;
    {
      std::lock_guard lock(mu_);
      // The growing id keeps equal deadlines apart as separate entries, and the map orders the
      // entries by time first.
      key = {when, next_id_++};
      queue_.emplace(key, std::move(state));
    }
    cv_.notify_one();
    return key;
  }
  // Takes the entry out; nothing when it has fired already.
  void Remove(const Key& key) {
    std::lock_guard lock(mu_);
    queue_.erase(key);
  }

 private:
  Timers() {
    std::thread([this] { Run(); }).detach();
  }
  // The thread sleeps until the earliest deadline; Add's notify wakes it to look at a new, earlier
  // entry. The lock is released around Cancel because Cancel calls stop_timer, which calls Remove,
  // which locks mu_ again.
  void Run() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (queue_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto first = queue_.begin();
      if (Clock::now() < first->first.first) {
        cv_.wait_until(lock, first->first.first);
        continue;
      }
      // When the state has already been freed, its entry is only dropped.
      auto state = first->second.lock();
      queue_.erase(first);
      if (state) {
        lock.unlock();
        state->Cancel(DeadlineExceeded);
        lock.lock();
      }
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<Key, std::weak_ptr<CancelState>> queue_;
  uint64_t next_id_ = 1;
};

}  // namespace

struct Access {
  static const std::shared_ptr<const detail::Node>& NodeOf(const Context& c) { return c.node_; }
  static Context Make(std::shared_ptr<const detail::Node> n) { return Context(std::move(n)); }
};

// A self-move is ignored. The old callback is removed before the other handle's is taken over, and
// the source is left holding id 0.
Registration& Registration::operator=(Registration&& other) noexcept {
  if (this != &other) {
    Reset();
    state_ = std::move(other.state_);
    id_ = other.id_;
    other.id_ = 0;
  }
  return *this;
}

void Registration::Reset() {
  if (auto state = state_.lock()) {
    std::lock_guard lock(state->mu);
    state->callbacks.erase(id_);
  }
  state_.reset();
  id_ = 0;
}

// Every context without values or cancellation shares one node: a request makes several.
Context::Context() {
  // The shared empty node is allocated once and never freed.
  static const auto* const kEmpty =
      new std::shared_ptr<const detail::Node>(std::make_shared<const detail::Node>());
  node_ = *kEmpty;
}

bool Context::Done() const { return node_->cancel && node_->cancel->Err(); }

errors::Error Context::Err() const {
  return node_->cancel ? node_->cancel->Err() : errors::Error();
}

// Without cancellation Wait never returns; it sleeps forever.
void Context::Wait() const {
  if (!node_->cancel) {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
  }
  std::unique_lock lock(node_->cancel->mu);
  node_->cancel->cv.wait(lock, [&] { return static_cast<bool>(node_->cancel->err); });
}

// The result is true when the context ended within timeout and false when the timeout ran out;
// without cancellation the call sleeps for the full timeout.
bool Context::WaitFor(Clock::duration timeout) const {
  if (!node_->cancel) {
    std::this_thread::sleep_for(timeout);
    return false;
  }
  std::unique_lock lock(node_->cancel->mu);
  return node_->cancel->cv.wait_for(lock, timeout,
                                    [&] { return static_cast<bool>(node_->cancel->err); });
}

std::optional<Clock::time_point> Context::Deadline() const {
  if (!node_->cancel) return std::nullopt;
  std::lock_guard lock(node_->cancel->mu);
  return node_->cancel->deadline;
}

// The nearest node wins, so an inner WithValue hides an outer one that uses the same key.
const std::any* Context::Value(const std::string& key) const {
  for (const detail::Node* n = node_.get(); n != nullptr; n = n->parent.get()) {
    if (n->has_value && n->key == key) return &n->value;
  }
  return nullptr;
}

// When the context has already ended, fn runs at once on the calling thread and an empty
// Registration is returned; otherwise Cancel later runs the callbacks in id order.
Registration Context::OnDone(std::function<void()> fn) const {
  if (!node_->cancel) return {};
  auto& state = node_->cancel;
  {
    std::lock_guard lock(state->mu);
    if (!state->err) {
      uint64_t id = state->next_id++;
      state->callbacks.emplace(id, std::move(fn));
      return Registration(state, id);
    }
  }
  fn();
  return {};
}

Context Background() { return Context(); }

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline) {
  auto parent_deadline = parent.Deadline();
  auto state = std::make_shared<CancelState>();
  // For a parent ending at 5 s, a child asking for 10 s records 5 s and gets no timer, while a
  // child asking for 3 s gets a timer of its own. The max value from WithCancel never gets a
  // timer.
  if (parent_deadline && *parent_deadline <= deadline) {
    state->deadline = parent_deadline;  // the parent ends first; it cancels us
  } else if (deadline != Clock::time_point::max()) {
    state->deadline = deadline;
    auto key = Timers::Get().Add(deadline, state);
    std::lock_guard lock(state->mu);
    // This is set under mu because Cancel, on the timer thread, swaps stop_timer out under mu.
    state->stop_timer = [key] { Timers::Get().Remove(key); };
  }
  auto node = std::make_shared<detail::Node>();
  node->parent = Access::NodeOf(parent);
  node->cancel = state;
  std::weak_ptr<CancelState> weak = state;
  // A parent that can end passes its end on (a context without cancellation never ends).
  if (const auto& parent_state = Access::NodeOf(parent)->cancel) {
    // The callback holds only weak pointers, so the parent's callback map does not keep the child
    // alive.
    Registration link = parent.OnDone([weak, parent_weak = std::weak_ptr(parent_state)] {
      auto s = weak.lock();
      auto p = parent_weak.lock();
      if (s && p) s->Cancel(p->Err());
    });
    std::lock_guard lock(state->mu);
    // The link is kept only while the child is not yet cancelled; otherwise Cancel has already
    // taken parent_link, and this link is dropped here.
    if (!state->err) state->parent_link = std::move(link);
  }
  CancelFunc cancel = [weak] {
    if (auto s = weak.lock()) s->Cancel(Canceled);
  };
  return {Access::Make(std::move(node)), std::move(cancel)};
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  return WithDeadline(parent, Clock::time_point::max());
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock::duration timeout) {
  return WithDeadline(parent, Clock::now() + timeout);
}

// The node shares the parent's CancelState, so it ends exactly when the parent does and registers
// no callback.
Context WithValue(const Context& parent, std::string key, std::any value) {
  auto node = std::make_shared<detail::Node>();
  node->parent = Access::NodeOf(parent);
  node->cancel = Access::NodeOf(parent)->cancel;
  node->key = std::move(key);
  node->value = std::move(value);
  node->has_value = true;
  return Access::Make(std::move(node));
}

// The result is true when the whole duration passed and false when ctx ended first.
bool Sleep(const Context& ctx, Clock::duration d) { return !ctx.WaitFor(d); }

}  // namespace context
