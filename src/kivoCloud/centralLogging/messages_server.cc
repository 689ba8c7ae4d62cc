/*
 * IncomingMessage and Close only change the shared queue and flags under mu; Start runs the write
 * loop on the calling thread and returns only after Close, once the queue has been drained.
 */
#include "kivoCloud/centralLogging/messages_server.h"

#include "klog/klog.h"

namespace kivoCloud::centralLogging {

errors::Error MessagesServer::IncomingMessage(std::shared_ptr<const Formatable> entry) {
  std::unique_lock lock(mu);
  notFull.wait(lock, [this] { return queue.size() < kQueueSize || closed; });
  if (closed) return errors::New("log server is closed");
  queue.push_back(std::move(entry));
  // While the loop is in its timed gather wait, a poster wakes it only once the queue is half full
  // (100 of 200); a smaller burst is picked up when the wait expires.
  if (asleep || queue.size() >= kQueueSize / 2) notEmpty.notify_one();
  return {};
}

errors::Error MessagesServer::Start() {
  if (!writer) return errors::New("No writer defined");
  {
    std::lock_guard lock(mu);
    if (started) return {};
    started = true;
  }
  std::deque<std::shared_ptr<const Formatable>> batch;
  while (true) {
    {
      std::unique_lock lock(mu);
      if (queue.empty() && !closed) {
        // A wake per entry costs more than the write itself under load: let entries gather.
        notEmpty.wait_for(lock, kGather,
                          [this] { return queue.size() >= kQueueSize / 2 || closed; });
      }
      if (queue.empty() && !closed) {
        asleep = true;
        notEmpty.wait(lock, [this] { return !queue.empty() || closed; });
        asleep = false;
      }
      if (queue.empty()) return {};
      // The whole queue is taken under the lock and written outside it, so posters are not held up
      // by the writes; a failed write is logged and that entry is dropped.
      batch.swap(queue);
      notFull.notify_all();
    }
    for (const auto& entry : batch) {
      if (errors::Error err = writer->Write(*entry)) klog::Error(err.Message());
    }
    batch.clear();
  }
}

void MessagesServer::Close() {
  std::lock_guard lock(mu);
  closed = true;
  notEmpty.notify_all();
  notFull.notify_all();
}

}  // namespace kivoCloud::centralLogging
