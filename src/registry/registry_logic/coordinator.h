// Coordinator: what the registry logic shares with the other processes that serve the same
// store: exclusive locks by name, the pushes that are running, and the news that a template
// changed. LocalCoordinator is the one of a registry that runs alone (nothing to share); a fleet
// of replicas over one bucket shares an etcd one (internal/coordinator).
//
// The logic keeps its own in-process mutex of each name and takes it before the coordinator's
// lock, so a coordinator sees at most one holder or waiter of a name per process.
// Implementations are thread-safe.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/context/context.h"
#include "platform/errors/errors.h"

namespace registry_logic {

class Coordinator {
 public:
  // Something held (a lock, a running push's registration) until it is destroyed.
  class Held {
   public:
    virtual ~Held() = default;
  };
  using Handle = std::unique_ptr<Held>;
  // Runs with the id of a template that changed (in any process), or "" when changes may have
  // been missed; called on a thread of the coordinator.
  using ChangeFunc = std::function<void(const std::string& id)>;

  virtual ~Coordinator() = default;

  // Holds the lock of name across every process until the handle goes; waits while another
  // process holds it. CoordinationUnavailableError when the coordinator cannot be reached;
  // ctx's error when it ends first.
  virtual errors::Result<Handle> Lock(const context::Context& ctx, const std::string& name) = 0;

  // Registers a push of template id as running until the handle goes.
  virtual errors::Result<Handle> PushStarted(const context::Context& ctx,
                                             const std::string& id) = 0;
  // Whether some push of id that the coordinator can see is registered.
  virtual errors::Result<bool> PushRunning(const context::Context& ctx, const std::string& id) = 0;
  // Whether PushRunning sees the pushes of every process (false: only this process's), so that
  // an upload in the store that no registered push owns is known to be dead.
  virtual bool SeesEveryPush() const = 0;

  // Tells every process (this one included) that template id changed; failures are logged.
  virtual void Changed(const context::Context& ctx, const std::string& id) = 0;
  // The function Changed reaches in this process; set once, before serving.
  virtual void OnChange(ChangeFunc fn) = 0;

  // Whether the coordinator can be reached now.
  virtual bool Up() const = 0;
};

// The coordinator of a registry that runs alone: locks need nothing beyond the logic's own
// mutexes, pushes are counted in memory and changes are announced in this process only.
class LocalCoordinator : public Coordinator {
 public:
  errors::Result<Handle> Lock(const context::Context& ctx, const std::string& name) override;
  errors::Result<Handle> PushStarted(const context::Context& ctx, const std::string& id) override;
  errors::Result<bool> PushRunning(const context::Context& ctx, const std::string& id) override;
  bool SeesEveryPush() const override { return false; }
  void Changed(const context::Context& ctx, const std::string& id) override;
  void OnChange(ChangeFunc fn) override;
  bool Up() const override { return true; }

 private:
  class push;
  void pushEnded(const std::string& id);

  std::mutex mu_;
  std::map<std::string, int> activePushes_;
  ChangeFunc onChange_;
};

}  // namespace registry_logic
