// Template look-ups shared by the steps of one request.
#include <map>
#include <mutex>

#include "registry/registry_logic/registry_logic.h"

namespace registry_logic {

namespace {

const std::string kLookupsKey = "registry_logic.lookups";

// The handles looked up so far, by template id.
struct sharedLookups {
  std::mutex mu;
  std::map<std::string, dao::VM> vms;
};

}  // namespace

context::Context WithSharedLookups(const context::Context& ctx) {
  return context::WithValue(ctx, kLookupsKey, std::make_shared<sharedLookups>());
}

errors::Result<dao::VM> RegistryLogic::lookup(const context::Context& ctx, const std::string& id) {
  const std::any* value = ctx.Value(kLookupsKey);
  auto* shared = value ? std::any_cast<std::shared_ptr<sharedLookups>>(value) : nullptr;
  if (shared == nullptr) return VMsBackend().Get(ctx, id);
  {
    std::lock_guard lock((*shared)->mu);
    if (auto it = (*shared)->vms.find(id); it != (*shared)->vms.end()) return it->second;
  }
  auto vm = VMsBackend().Get(ctx, id);
  if (!vm) return vm;
  std::lock_guard lock((*shared)->mu);
  return (*shared)->vms.emplace(id, std::move(*vm)).first->second;
}

}  // namespace registry_logic
