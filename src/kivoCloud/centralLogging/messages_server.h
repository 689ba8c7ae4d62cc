// MessagesServer: the queue between the requests that post log entries and the one write loop
// that stores them, so that entries are written one at a time in the order they were queued.
// The queue holds 200 entries; a poster waits while it is full. Under load the loop takes what
// gathered over a few milliseconds at once rather than waking for every entry. Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>

#include "kivoCloud/centralLogging/log_writer.h"
#include "kivoCloud/centralLogging/message.h"
#include "platform/errors/errors.h"

namespace kivoCloud::centralLogging {

class MessagesServer {
 public:
  static constexpr size_t kQueueSize = 200;
  // How long the loop, having just written, lets entries gather before it looks again; a queue
  // half full calls it at once.
  static constexpr std::chrono::milliseconds kGather{2};

  explicit MessagesServer(std::shared_ptr<LogWriter> writer) : writer(std::move(writer)) {}

  // Queues entry, waiting while the queue is full; fails once the server is closed.
  errors::Error IncomingMessage(std::shared_ptr<const Formatable> entry);
  // Runs the write loop until Close, then writes what is still queued. Only the first call runs
  // it; later calls return at once. Fails with "No writer defined" without a writer.
  errors::Error Start();
  // Ends the write loop once the queue is empty; later entries are refused.
  void Close();

 private:
  std::shared_ptr<LogWriter> writer;
  std::mutex mu;
  std::condition_variable notEmpty;
  std::condition_variable notFull;
  std::deque<std::shared_ptr<const Formatable>> queue;
  bool started = false;
  bool asleep = false;  // the loop waits for an entry with no deadline: the next one wakes it
  bool closed = false;
};

}  // namespace kivoCloud::centralLogging
