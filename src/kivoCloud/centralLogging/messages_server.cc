#include "kivoCloud/centralLogging/messages_server.h"

#include "klog/klog.h"

namespace kivoCloud::centralLogging {

errors::Error MessagesServer::IncomingMessage(std::shared_ptr<const Formatable> entry) {
  std::unique_lock lock(mu);
  notFull.wait(lock, [this] { return queue.size() < kQueueSize || closed; });
  if (closed) return errors::New("log server is closed");
  queue.push_back(std::move(entry));
  notEmpty.notify_one();
  return {};
}

errors::Error MessagesServer::Start() {
  if (!writer) return errors::New("No writer defined");
  {
    std::lock_guard lock(mu);
    if (started) return {};
    started = true;
  }
  while (true) {
    std::shared_ptr<const Formatable> entry;
    {
      std::unique_lock lock(mu);
      notEmpty.wait(lock, [this] { return !queue.empty() || closed; });
      if (queue.empty()) return {};
      entry = std::move(queue.front());
      queue.pop_front();
      notFull.notify_one();
    }
    if (errors::Error err = writer->Write(*entry)) klog::Error(err.Message());
  }
}

void MessagesServer::Close() {
  std::lock_guard lock(mu);
  closed = true;
  notEmpty.notify_all();
  notFull.notify_all();
}

}  // namespace kivoCloud::centralLogging
