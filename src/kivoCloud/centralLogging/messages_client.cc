#include "kivoCloud/centralLogging/messages_client.h"

#include "klog/klog.h"

namespace kivoCloud::centralLogging {

MessagesClient::MessagesClient(std::shared_ptr<MessageSender> sender, size_t capacity,
                               Timing timing)
    : sender(std::move(sender)), capacity(capacity), timing(timing) {}

MessagesClient::~MessagesClient() {
  auto [now, cancel] = context::WithDeadline(context::Background(), context::Clock::now());
  (void)Stop(now);
  cancel();
  if (worker.joinable()) worker.join();
}

errors::Error MessagesClient::Start() {
  if (started.exchange(true)) return {};
  running = true;
  worker = std::thread([this] { listenAndSendMessages(); });
  return {};
}

errors::Error MessagesClient::Stop(const context::Context& ctx) {
  // Registered before taking the lock: a context that has already ended calls back at once.
  auto registration = ctx.OnDone([this] {
    std::lock_guard guard(mu);
    changed.notify_all();
  });
  std::unique_lock lock(mu);
  if (!stop.exchange(true)) {
    running = false;
    shutdownCtx = ctx;
    if (!started) done = true;
    changed.notify_all();
    lock.unlock();
    shutdownDone = ctx.OnDone([this] { cancelSends(); });
    lock.lock();
  }
  changed.wait(lock, [&] { return done || ctx.Done(); });
  // The sending thread may end just before this wakes; what it left unsent is then the deadline's
  // doing all the same.
  if (!done || (cutShort && ctx.Done())) return ctx.Err();
  lock.unlock();
  if (worker.joinable() && worker.get_id() != std::this_thread::get_id()) worker.join();
  return {};
}

bool MessagesClient::Offer(Message message) {
  std::unique_lock lock(mu);
  changed.wait(lock, [&] { return stop || messagesChannel.size() < capacity; });
  if (stop) return false;
  messagesChannel.push_back(std::move(message));
  changed.notify_all();
  return true;
}

void MessagesClient::cancelSends() {
  sendCtx.second();
  std::lock_guard guard(mu);
  changed.notify_all();
}

void MessagesClient::listenAndSendMessages() {
  const context::Context& ctx = sendCtx.first;
  bool unsent = false;
  for (;;) {
    std::unique_lock lock(mu);
    changed.wait(lock, [&] { return stop || !messagesChannel.empty(); });
    // Once stopping, what is queued is drained without waiting for more, until the deadline.
    if (messagesChannel.empty()) break;
    if (ctx.Done()) {
      unsent = true;
      break;
    }
    Message next = std::move(messagesChannel.front());
    messagesChannel.pop_front();
    changed.notify_all();
    lock.unlock();
    if (!sendWithRetry(next)) {
      unsent = true;
      break;
    }
  }
  std::lock_guard lock(mu);
  done = true;
  cutShort = unsent;
  changed.notify_all();
}

bool MessagesClient::sendWithRetry(const Message& message) {
  for (;;) {
    errors::Error err = sender->Send(sendCtx.first, message);
    if (!err) {
      running = true;
      return true;
    }
    klog::Error(err.Message());
    running = false;
    bool draining;
    {
      std::lock_guard lock(mu);
      draining = shutdownCtx.has_value();
    }
    if (!waitRetry(draining ? timing.StopRetryDelay : timing.RetryDelay, draining)) return false;
  }
}

bool MessagesClient::waitRetry(std::chrono::milliseconds d, bool draining) {
  std::unique_lock lock(mu);
  // While running, a Stop ends the wait (and the attempts); while draining, the shutdown
  // deadline does.
  return !changed.wait_for(lock, d, [&] { return draining ? sendCtx.first.Done() : stop.load(); });
}

}  // namespace kivoCloud::centralLogging
