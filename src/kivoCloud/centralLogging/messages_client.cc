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
  }
  changed.wait(lock, [&] { return done || ctx.Done(); });
  if (!done) return ctx.Err();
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

void MessagesClient::listenAndSendMessages() {
  for (;;) {
    std::unique_lock lock(mu);
    changed.wait(lock, [&] { return stop || !messagesChannel.empty(); });
    // Once stopping, what is queued is drained without waiting for more.
    if (messagesChannel.empty()) break;
    Message next = std::move(messagesChannel.front());
    messagesChannel.pop_front();
    changed.notify_all();
    lock.unlock();
    if (!sendWithRetry(next)) break;
  }
  std::lock_guard lock(mu);
  done = true;
  changed.notify_all();
}

bool MessagesClient::sendWithRetry(const Message& message) {
  for (;;) {
    errors::Error err = sender->Send(message);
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
  std::optional<context::Context> shutdown;
  {
    std::lock_guard lock(mu);
    shutdown = shutdownCtx;
  }
  context::Registration registration;
  if (shutdown) {
    registration = shutdown->OnDone([this] {
      std::lock_guard guard(mu);
      changed.notify_all();
    });
  }
  std::unique_lock lock(mu);
  // While running, a Stop ends the wait early; while draining, only the shutdown deadline does.
  bool cut = changed.wait_for(lock, d, [&] { return draining ? shutdown->Done() : stop.load(); });
  if (!cut) return true;
  // A Stop that began during the wait bounds the next attempts by its deadline instead of
  // ending them, so that a log server back before the deadline still gets the queue.
  return !draining && shutdownCtx.has_value() && !shutdownCtx->Done();
}

}  // namespace kivoCloud::centralLogging
