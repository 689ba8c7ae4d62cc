// heartbeat: keeps an upload alive by touching it once per period on its own thread, until it is
// stopped or the request's context ends.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "platform/context/context.h"
#include "registry/storage/storage.h"

namespace registry_logic {

class heartbeat {
 public:
  // Starts touching upload one period from now. A period of zero or less starts nothing.
  heartbeat(const context::Context& ctx, std::shared_ptr<storage::VersionUpload> upload,
            std::chrono::nanoseconds period, std::string vm_id);
  // Stops the task and waits for it.
  ~heartbeat() { Stop(); }
  heartbeat(const heartbeat&) = delete;
  heartbeat& operator=(const heartbeat&) = delete;

  // Stops the task and waits for it; no touch happens after Stop returns.
  void Stop();

 private:
  std::jthread thread_;
  context::Registration stopOnDone_;  // reset before thread_ is joined
};

}  // namespace registry_logic
