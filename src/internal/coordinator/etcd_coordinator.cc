#include "internal/coordinator/etcd_coordinator.h"

#include <unistd.h>

#include <algorithm>
#include <random>

#include "internal/registry/metrics/metrics.h"
#include "klog/klog.h"
#include "platform/fmt/fmt.h"
#include "registry/registry_logic/errors.h"

namespace internal::coordinator {

namespace {

using namespace std::chrono_literals;

// The first wait of a lock for its predecessors, doubled after each look up to the last.
constexpr auto kFirstLockPoll = 5ms;
constexpr auto kLastLockPoll = 50ms;
// The pause before a broken watch is opened again.
constexpr auto kWatchRetry = 500ms;

}  // namespace

// A key of this process deleted when the handle goes; a running push's key is also forgotten
// by the keeper, which would otherwise register it again.
class EtcdCoordinator::key : public Held {
 public:
  key(std::shared_ptr<EtcdCoordinator> coordinator, std::string name, bool push)
      : coordinator_(std::move(coordinator)), name_(std::move(name)), push_(push) {}
  ~key() override {
    if (push_) {
      std::lock_guard lock(coordinator_->mu_);
      coordinator_->pushes_.erase(name_);
    }
    coordinator_->release(name_);
  }

 private:
  std::shared_ptr<EtcdCoordinator> coordinator_;
  std::string name_;
  bool push_;
};

std::shared_ptr<EtcdCoordinator> EtcdCoordinator::Start(EtcdConfig config) {
  std::shared_ptr<EtcdCoordinator> c(new EtcdCoordinator(std::move(config)));
  c->renew();
  c->keeper_ = std::jthread([raw = c.get()](std::stop_token stop) { raw->keepLease(stop); });
  c->watcher_ = std::jthread([raw = c.get()](std::stop_token stop) { raw->watchChanges(stop); });
  return c;
}

EtcdCoordinator::EtcdCoordinator(EtcdConfig config)
    : config_(std::move(config)),
      client_(config_.Client),
      owner_(fmt::Sprintf("%d.%x", getpid(), std::random_device()())) {
  internal::registry::metrics::CoordinatorUp->Set(0);
}

EtcdCoordinator::~EtcdCoordinator() {
  keeper_.request_stop();
  watcher_.request_stop();
}

void EtcdCoordinator::setUp(bool up) {
  if (up_.exchange(up) != up) {
    if (up) {
      klog::Info("coordinator etcd is reachable");
    } else {
      klog::Error("coordinator etcd is out of reach: changes answer \"coordination unavailable\"");
    }
  }
  internal::registry::metrics::CoordinatorUp->Set(up ? 1 : 0);
}

errors::Error EtcdCoordinator::unavailable(const errors::Error& err) {
  if (!errors::As<etcd::UnavailableError>(err)) return err;  // the caller's context ended
  // The first failure says why; the ones after it until etcd answers again would only repeat it.
  if (up_.load()) klog::Warningf("etcd: %s", err);
  setUp(false);
  return errors::Make<registry_logic::CoordinationUnavailableError>(err);
}

errors::Result<int64_t> EtcdCoordinator::lease() {
  std::lock_guard lock(mu_);
  if (lease_ == 0) {
    return std::unexpected(
        errors::Make<registry_logic::CoordinationUnavailableError>(errors::New("no etcd lease")));
  }
  return lease_;
}

std::string EtcdCoordinator::ownKey(const std::string& dir) {
  return fmt::Sprintf("%s%s/%s-%d", config_.Prefix, dir, owner_, seq_.fetch_add(1));
}

void EtcdCoordinator::release(const std::string& name) {
  auto [ctx, cancel] = context::WithTimeout(context::Background(), config_.Client.Timeout);
  auto deleted = client_.Delete(ctx, name);
  cancel();
  if (deleted) return;
  unavailable(deleted.error());
  std::lock_guard lock(mu_);
  leftovers_.insert(name);
}

errors::Result<EtcdCoordinator::Handle> EtcdCoordinator::Lock(const context::Context& ctx,
                                                              const std::string& name) {
  auto id = lease();
  if (!id) return std::unexpected(id.error());
  const std::string dir = config_.Prefix + "locks/" + name + "/";
  const std::string mine = ownKey("locks/" + name);
  auto created = client_.Create(ctx, mine, "", *id);
  if (!created) {
    // The key may exist all the same (an answer lost on the way back).
    release(mine);
    return std::unexpected(unavailable(created.error()));
  }
  setUp(true);
  auto held = std::make_unique<key>(shared_from_this(), mine, false);
  auto poll = std::chrono::duration_cast<context::Clock::duration>(kFirstLockPoll);
  while (*created > 1) {
    auto before = client_.Range(
        ctx, dir,
        {.Prefix = true, .KeysOnly = true, .Limit = 1, .MaxCreateRevision = *created - 1});
    if (!before) return std::unexpected(unavailable(before.error()));
    if (before->Kvs.empty()) break;
    if (!context::Sleep(ctx, poll)) return std::unexpected(ctx.Err());
    poll = std::min<context::Clock::duration>(poll * 2, kLastLockPoll);
  }
  return held;
}

errors::Result<EtcdCoordinator::Handle> EtcdCoordinator::PushStarted(const context::Context& ctx,
                                                                     const std::string& id) {
  auto leased = lease();
  if (!leased) return std::unexpected(leased.error());
  const std::string mine = ownKey("pushes/" + id);
  {
    std::lock_guard lock(mu_);
    pushes_[mine] = id;
  }
  // Held from here on: a failed put is deleted (or left to the keeper) when the handle goes.
  auto held = std::make_unique<key>(shared_from_this(), mine, true);
  auto put = client_.Put(ctx, mine, id, *leased);
  if (!put) return std::unexpected(unavailable(put.error()));
  return held;
}

errors::Result<bool> EtcdCoordinator::PushRunning(const context::Context& ctx,
                                                  const std::string& id) {
  auto found = client_.Range(ctx, config_.Prefix + "pushes/" + id + "/",
                             {.Prefix = true, .CountOnly = true});
  if (!found) return std::unexpected(unavailable(found.error()));
  return found->Count > 0;
}

void EtcdCoordinator::Changed(const context::Context&, const std::string& id) {
  // The change is made: it is announced even when the request that made it has ended. The
  // watchers drop their caches at the put; its value only says who changed the template.
  auto [ctx, cancel] = context::WithTimeout(context::Background(), config_.Client.Timeout);
  auto put = client_.Put(ctx, config_.Prefix + "changes/" + id, owner_);
  cancel();
  if (!put) {
    klog::Errorf("failed to announce the change of %s: %s", id, unavailable(put.error()));
  }
}

void EtcdCoordinator::OnChange(ChangeFunc fn) {
  std::lock_guard lock(changeMu_);
  onChange_ = std::move(fn);
}

void EtcdCoordinator::notify(const std::string& id) {
  std::lock_guard lock(changeMu_);
  if (onChange_) onChange_(id);
}

void EtcdCoordinator::renew() {
  auto [ctx, cancel] = context::WithTimeout(context::Background(), config_.Client.Timeout);
  int64_t current;
  {
    std::lock_guard lock(mu_);
    current = lease_;
  }
  if (current != 0) {
    auto ttl = client_.KeepAlive(ctx, current);
    if (!ttl) {
      unavailable(ttl.error());
      cancel();
      return;
    }
    if (*ttl > 0) {
      setUp(true);
    } else {
      klog::Errorf("etcd lease %x ran out: its locks and registrations are gone", current);
      current = 0;
    }
  }
  if (current == 0) {
    auto granted = client_.Grant(ctx, std::max<int64_t>(1, config_.LeaseTTL.count()));
    if (!granted) {
      unavailable(granted.error());
      cancel();
      return;
    }
    std::map<std::string, std::string> pushes;
    {
      std::lock_guard lock(mu_);
      lease_ = *granted;
      pushes = pushes_;
    }
    for (const auto& [name, id] : pushes) {
      if (auto put = client_.Put(ctx, name, id, *granted); !put) unavailable(put.error());
    }
    klog::Infof("etcd lease %x granted for %s", *granted, config_.LeaseTTL);
    setUp(true);
  }
  std::set<std::string> leftovers;
  {
    std::lock_guard lock(mu_);
    leftovers.swap(leftovers_);
  }
  for (const std::string& name : leftovers) release(name);
  cancel();
}

void EtcdCoordinator::keepLease(std::stop_token stop) {
  const auto period = std::max<std::chrono::milliseconds>(
      std::chrono::duration_cast<std::chrono::milliseconds>(config_.LeaseTTL) / 3, 200ms);
  // Out of reach, etcd is asked four times as often, so that the coordinator is up again soon
  // after it answers.
  std::unique_lock lock(mu_);
  while (!stop.stop_requested()) {
    wake_.wait_for(lock, stop, up_.load() ? period : period / 4, [] { return false; });
    if (stop.stop_requested()) break;
    lock.unlock();
    renew();
    lock.lock();
  }
}

void EtcdCoordinator::watchChanges(std::stop_token stop) {
  const std::string prefix = config_.Prefix + "changes/";
  auto [ctx, cancel] = context::WithCancel(context::Background());
  std::stop_callback on_stop(stop, cancel);
  bool logged = false;
  while (!stop.stop_requested()) {
    errors::Error err = client_.Watch(
        ctx, prefix, 0,
        [&] {
          // Whatever changed while no watch ran is unknown: everything is dropped.
          notify("");
          logged = false;
        },
        [&](const std::vector<etcd::Event>& events) {
          for (const etcd::Event& event : events) notify(event.Kv.Key.substr(prefix.size()));
        });
    if (stop.stop_requested()) break;
    if (err && !logged) {
      klog::Warningf("watch of template changes broke, opening it again: %s", err);
      logged = true;
    }
    context::Sleep(ctx, kWatchRetry);
  }
}

}  // namespace internal::coordinator
