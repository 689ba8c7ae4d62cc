/*
 * Counts the running pushes of each template id in memory and hands back the local callback for
 * change news. PushStarted raises an id's count and returns a push handle whose destruction lowers
 * it again; PushRunning reports an id while its count is above zero. Locks come back empty, since
 * nothing outside the process shares them.
 */
#include "registry/registry_logic/coordinator.h"

namespace registry_logic {

class LocalCoordinator::push : public Held {
 public:
  push(LocalCoordinator& owner, std::string id) : owner_(owner), id_(std::move(id)) {}
  // The handle keeps a reference to its owner, so the coordinator must outlive every push handle
  // it gave out.
  ~push() override { owner_.pushEnded(id_); }

 private:
  LocalCoordinator& owner_;
  std::string id_;
};

errors::Result<Coordinator::Handle> LocalCoordinator::Lock(const context::Context&,
                                                           const std::string&) {
  return nullptr;  // the logic's own mutex is the whole lock
}

errors::Result<Coordinator::Handle> LocalCoordinator::PushStarted(const context::Context&,
                                                                  const std::string& id) {
  std::lock_guard lock(mu_);
  ++activePushes_[id];
  return std::make_unique<push>(*this, id);
}

void LocalCoordinator::pushEnded(const std::string& id) {
  std::lock_guard lock(mu_);
  // Erasing at zero keeps contains() exact: two pushes of "a" count 2, and after one ends the
  // count is 1, so "a" still runs.
  if (auto it = activePushes_.find(id); it != activePushes_.end() && --it->second <= 0) {
    activePushes_.erase(it);
  }
}

errors::Result<bool> LocalCoordinator::PushRunning(const context::Context&, const std::string& id) {
  std::lock_guard lock(mu_);
  return activePushes_.contains(id);
}

void LocalCoordinator::Changed(const context::Context&, const std::string& id) {
  ChangeFunc fn;
  {
    std::lock_guard lock(mu_);
    // The callback is copied under the mutex but run outside it, so a callback that calls Changed
    // or OnChange does not block on this non-recursive mutex.
    fn = onChange_;
  }
  if (fn) fn(id);
}

void LocalCoordinator::OnChange(ChangeFunc fn) {
  std::lock_guard lock(mu_);
  onChange_ = std::move(fn);
}

}  // namespace registry_logic
