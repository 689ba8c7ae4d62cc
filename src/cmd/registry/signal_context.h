// A context that ends when the process receives SIGINT or SIGTERM. While it is active those
// signals no longer end the process; Stop gives them back their default effect.
#pragma once

#include <thread>

#include "platform/context/context.h"

namespace cmd::registry {

class SignalContext {
 public:
  // Installs the handlers and starts the thread that cancels the context. Only one may exist
  // at a time.
  SignalContext();
  SignalContext(const SignalContext&) = delete;
  SignalContext& operator=(const SignalContext&) = delete;
  ~SignalContext() { Stop(); }

  const context::Context& Context() const { return ctx_; }
  // Restores the default handling of both signals and ends the watching thread.
  void Stop();

 private:
  context::Context ctx_;
  context::CancelFunc cancel_;
  int pipe_[2] = {-1, -1};
  std::thread watcher_;
};

}  // namespace cmd::registry
