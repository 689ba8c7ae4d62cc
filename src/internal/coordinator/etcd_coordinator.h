// EtcdCoordinator: the coordinator of replicas that share one store, kept in etcd under a key
// prefix:
//   PREFIX locks/NAME/OWNER-N  one key per process holding or waiting for the lock of NAME; the
//                              oldest key (lowest create revision) holds it
//   PREFIX pushes/ID/OWNER-N   one key per running push of template ID
//   PREFIX changes/ID          rewritten at every change of template ID; watched by every replica
// Lock and push keys live under this process's lease, which a background thread renews every
// third of its time to live: a process that dies loses them when the lease runs out. The lock is
// etcd's recipe: create a key, then wait until no key of the name created before it remains
// (checked every few milliseconds; waiters are rare, since each process queues its own behind
// the logic's mutex).
//
// While etcd cannot be reached, Lock, PushStarted and PushRunning answer
// CoordinationUnavailableError, Up() is false and the gauge kivo_registry_coordinator_up reads
// 0. Keys that could not be deleted then are deleted once etcd answers again; a lease that ran
// out meanwhile is replaced and the running pushes registered again. A watch that broke tells
// the logic that changes may have been missed. Thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "platform/etcd/client.h"
#include "registry/registry_logic/coordinator.h"

namespace internal::coordinator {

struct EtcdConfig {
  etcd::Config Client;
  std::chrono::seconds LeaseTTL{10};
  std::string Prefix = "/kivo-registry/";
};

class EtcdCoordinator : public registry_logic::Coordinator,
                        public std::enable_shared_from_this<EtcdCoordinator> {
 public:
  // Starts the lease keeper and the change watcher. Never fails: an etcd out of reach is a
  // coordinator that is down until it answers.
  static std::shared_ptr<EtcdCoordinator> Start(EtcdConfig config);
  // Stops both threads; the lease is left to run out.
  ~EtcdCoordinator() override;

  errors::Result<Handle> Lock(const context::Context& ctx, const std::string& name) override;
  errors::Result<Handle> PushStarted(const context::Context& ctx, const std::string& id) override;
  errors::Result<bool> PushRunning(const context::Context& ctx, const std::string& id) override;
  bool SeesEveryPush() const override { return true; }
  // Announces the change even when ctx has ended (within the client's time limit).
  void Changed(const context::Context& ctx, const std::string& id) override;
  void OnChange(ChangeFunc fn) override;
  bool Up() const override { return up_.load(); }

  // Requests sent to etcd so far, for measurements.
  int64_t Requests() const { return client_.Requests(); }

 private:
  class key;
  explicit EtcdCoordinator(EtcdConfig config);

  // The current lease; CoordinationUnavailableError when there is none.
  errors::Result<int64_t> lease();
  // A key name unique to this process and this call.
  std::string ownKey(const std::string& dir);
  // err as the logic sees it, marking the coordinator down when etcd was out of reach.
  errors::Error unavailable(const errors::Error& err);
  void setUp(bool up);
  // Deletes key, or leaves it to the keeper when etcd does not answer.
  void release(const std::string& key);
  void keepLease(std::stop_token stop);
  // One round of the keeper: grants or renews the lease, registers the pushes again under a
  // new lease and deletes the keys left to it.
  void renew();
  void watchChanges(std::stop_token stop);
  void notify(const std::string& id);

  EtcdConfig config_;
  etcd::Client client_;
  const std::string owner_;  // this coordinator in key names: "PID.RANDOM"
  std::atomic<bool> up_{false};
  std::atomic<uint64_t> seq_{0};

  std::mutex mu_;
  std::condition_variable_any wake_;
  int64_t lease_ = 0;
  std::map<std::string, std::string> pushes_;  // running push key -> template id
  std::set<std::string> leftovers_;            // keys to delete once etcd answers

  std::mutex changeMu_;  // held while fn runs, so that OnChange(nullptr) waits for it
  ChangeFunc onChange_;

  std::jthread keeper_;
  std::jthread watcher_;
};

}  // namespace internal::coordinator
