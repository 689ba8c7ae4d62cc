// The sending side of the central log agent: MessageSender posts one message; MessagesClient
// queues messages (100 at most) and sends them one at a time on its own thread, retrying while
// the log server cannot be reached and telling the followers it is paused meanwhile.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "kivoCloud/centralLogging/message.h"
#include "platform/context/context.h"
#include "platform/errors/errors.h"

namespace kivoCloud::centralLogging {

class MessageSender {
 public:
  virtual ~MessageSender() = default;
  // Sends one message; gives up with ctx's error when ctx ends first.
  virtual errors::Error Send(const context::Context& ctx, Message message) = 0;
};

// A follower offered a batch while the client could not send ("Client is paused").
class ClientPausedError : public errors::ErrorNode {
 public:
  explicit ClientPausedError(std::string message) : message(std::move(message)) {}
  std::string Message() const override { return message; }

 private:
  std::string message;
};

// The agent cannot work with its settings.
class LoggingConfigError : public errors::ErrorNode {
 public:
  explicit LoggingConfigError(std::string message) : message(std::move(message)) {}
  std::string Message() const override { return message; }

 private:
  std::string message;
};

// RetryDelay: the wait after a failed send while running; StopRetryDelay: the wait between
// attempts while draining at shutdown.
struct MessagesClientTiming {
  std::chrono::milliseconds RetryDelay{5000};
  std::chrono::milliseconds StopRetryDelay{1000};
};

class MessagesClient {
 public:
  using Timing = MessagesClientTiming;

  explicit MessagesClient(std::shared_ptr<MessageSender> sender, size_t capacity = 100,
                          Timing timing = {});
  ~MessagesClient();

  // Starts the sending thread (once).
  errors::Error Start();
  // Stops taking messages, sends what is queued (retrying every StopRetryDelay) until ctx ends,
  // and waits for the sending thread; ctx's error when it ended first. When ctx ends, the send
  // in flight is cancelled and nothing more is sent. A stop during the wait after a failed send
  // gives up at once. Acts once; later calls only wait.
  errors::Error Stop(const context::Context& ctx);

  // Puts message on the queue, waiting while it is full; false (the message dropped) once Stop
  // began.
  bool Offer(Message message);
  // Whether the last send succeeded (true at start); followers hold their batches while not.
  bool Running() const { return running.load(); }
  bool Stopping() const { return stop.load(); }

 private:
  void listenAndSendMessages();
  bool sendWithRetry(const Message& message);
  // Waits d unless the client is stopping (or, while draining, the shutdown context ends);
  // false when the wait was cut short.
  bool waitRetry(std::chrono::milliseconds d, bool draining);
  // Ends every send, the one in flight included: the shutdown deadline has passed.
  void cancelSends();

  std::shared_ptr<MessageSender> sender;
  const size_t capacity;
  const Timing timing;
  std::mutex mu;
  std::condition_variable changed;
  std::deque<Message> messagesChannel;
  std::atomic<bool> running{true};
  std::atomic<bool> stop{false};
  std::atomic<bool> started{false};
  bool done = false;      // the sending thread has ended, or never started; guarded by mu
  bool cutShort = false;  // it ended with messages unsent; guarded by mu
  std::optional<context::Context> shutdownCtx;  // guarded by mu
  context::Registration shutdownDone;           // cancels the sends when shutdownCtx ends
  std::pair<context::Context, context::CancelFunc> sendCtx =
      context::WithCancel(context::Background());
  std::thread worker;
};

}  // namespace kivoCloud::centralLogging
