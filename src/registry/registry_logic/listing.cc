// The two template listings, each computed under its own lock and kept in the object cache.
#include <algorithm>

#include "klog/klog.h"
#include "platform/fmt/fmt.h"
#include "platform/sync/group.h"
#include "registry/backend/dao/reg_cache.h"
#include "registry/registry_logic/internal.h"
#include "registry/registry_logic/registry_logic.h"

namespace registry_logic {

namespace {

// The two listings use separate keys for both their lock and their cache entry: ListVms caches a
// VMList under the first, and cachedListVms caches the detailed cacheList under the second.
const std::string kListVmsKey = "getListVmsKey";
const std::string kListVmsKey2 = "getListVmsKey2";

// Fills slot with what the detailed listing needs of one template; leaves it empty for a
// template without a name. An in-progress upload whose tag or configuration is not written yet
// contributes nothing to the search.
errors::Error examine(const context::Context& ctx, const dao::VM& vm,
                      std::optional<VMListCacheItem>& slot) {
  if (ctx.Done()) return ctx.Err();
  storage::VM& stored = *vm.Storage();
  auto name = stored.Name(ctx);
  if (!name) return name.error();
  if (name->empty()) return {};
  auto size = vm.GetSize(ctx);
  if (!size) return size.error();
  auto arch = vm.GetArch(ctx);
  if (!arch) return arch.error();
  auto versions = stored.Versions(ctx);
  if (!versions) return versions.error();
  auto last_pull = vm.GetLastPull(ctx);
  if (!last_pull) return last_pull.error();
  auto last_push = vm.GetLastPush(ctx);
  if (!last_push) return last_push.error();

  // VersionCount starts at 0 and is raised only for committed versions read below, while uploads
  // can still add search entries.
  VMListCacheItem item{{stored.ID(), *name, *size, *arch, *last_pull, *last_push, 0}, {}};
  for (const auto& version : *versions) {
    // Answered from the template's listing on both stores: no request of its own.
    const bool uploading = version->IsUploading(ctx).value_or(false);
    VersionSearchInfo info;
    auto tag = version->Tag(ctx);
    auto description = version->GetDescription(ctx);
    // Only a committed version with an unreadable tag or description is skipped. The log shows the
    // description error when the tag was read, and the tag error otherwise.
    if ((!tag || !description) && !uploading) {
      klog::Errorf("leaving unreadable version %d of vm %s out of the listing: %s",
                   version->Number(), stored.ID(), tag ? description.error() : tag.error());
      continue;
    }
    if (tag) info.Tag = std::move(*tag);
    if (description) info.Description = std::move(*description);
    item.Versions.push_back(std::move(info));
    if (!uploading) ++item.Item.VersionCount;
  }
  slot = std::move(item);
  return {};
}

// Plain substring match: an empty search matches every item, since finding an empty string answers
// 0.
bool matches(const VMListCacheItem& item, const std::string& search) {
  if (item.Item.Name.find(search) != std::string::npos) return true;
  return std::ranges::any_of(item.Versions, [&](const VersionSearchInfo& v) {
    return v.Tag.find(search) != std::string::npos ||
           v.Description.find(search) != std::string::npos;
  });
}

}  // namespace

// Examines every template, at most listVmsConcurrency at once, and answers the named ones in
// template order; the first error of any examination fails the listing.
errors::Result<RegistryLogic::cacheList> RegistryLogic::listVms(const context::Context& ctx,
                                                                const std::vector<dao::VM>& vms) {
  std::vector<std::optional<VMListCacheItem>> slots(vms.size());
  platform::sync::Group group;
  // std::max keeps the limit at 1 or more even when listVmsConcurrency answers zero or a negative
  // value.
  group.SetLimit(std::max(1, listVmsConcurrency()));
  for (size_t i = 0; i < vms.size(); ++i) {
    // Each task writes only its own slot, so slots need no lock. vms and slots stay alive for the
    // tasks because group.Wait runs before the function returns.
    group.Go([&ctx, &vm = vms[i], &slot = slots[i]] {
      errors::Error err = examine(ctx, vm, slot);
      // A cancelled context still fails the whole listing instead of leaving the template out, so
      // a partial list is not cached.
      if (!err || ctx.Done()) return err;
      // One template that cannot be read is left out instead of failing the whole listing.
      klog::Errorf("leaving unreadable vm %s out of the listing: %s", vm.Storage()->ID(), err);
      slot.reset();
      return errors::Error();
    });
  }
  if (errors::Error err = group.Wait()) return std::unexpected(err);
  cacheList items;
  for (auto& slot : slots) {
    // Empty slots, from unnamed or unreadable templates, are dropped and the rest keep template
    // order.
    if (slot) items.push_back(std::move(*slot));
  }
  return items;
}

errors::Result<std::shared_ptr<const RegistryLogic::cacheList>> RegistryLogic::cachedListVms(
    const context::Context& ctx) {
  // Holding this key's lock across a miss means concurrent callers compute the listing once, and
  // later ones find it in the cache.
  std::lock_guard lock(GetLock(kListVmsKey2));
  dao::RegCache& cache = cache_;
  if (auto cached = cache.GetObject<cacheList>(kListVmsKey2)) {
    if (auto v = klog::V(1)) v.Info("Getting vmlist2 from cache");
    return cached;
  }
  // The generation is read before the store is listed and is handed to InsertObject with the
  // result.
  const uint64_t generation = cache.Generation();
  auto vms = VMsBackend().List(ctx);
  if (!vms) return std::unexpected(vms.error());
  auto items = listVms(ctx, *vms);
  if (!items) return std::unexpected(items.error());
  if (auto v = klog::V(5)) v.Info("Setting vmlist2 cache");
  std::shared_ptr<const cacheList> list = std::make_shared<const cacheList>(std::move(*items));
  cache.InsertObject(kListVmsKey2, list, listVmsTTL(), generation);
  return list;
}

errors::Result<std::shared_ptr<const VMList>> RegistryLogic::ListVms(const context::Context& ctx) {
  std::lock_guard lock(GetLock(kListVmsKey));
  dao::RegCache& cache = cache_;
  if (auto cached = cache.GetObject<VMList>(kListVmsKey)) {
    if (auto v = klog::V(1)) v.Info("Getting vmlist from cache");
    return cached;
  }
  const uint64_t generation = cache.Generation();
  auto vms = VMsBackend().List(ctx);
  if (!vms) return std::unexpected(vms.error());
  auto list = std::make_shared<VMList>();
  for (const dao::VM& wrapped : *vms) {
    storage::VM& vm = *wrapped.Storage();
    auto name = vm.Name(ctx);
    if (!name) {
      // A missing name skips the template with a warning; any other error fails the whole listing,
      // and nothing is cached.
      if (errors::As<storage::NotFoundError>(name.error())) {
        klog::Warning("Could not found name for VM " + vm.ID());
        continue;
      }
      return std::unexpected(fmt::Errorf("cant get vm %s name: %w", vm.ID(), name.error()));
    }
    if (name->empty()) {
      klog::Warning("VM name is empty for " + vm.ID());
      continue;
    }
    list->push_back({{vm.ID(), *name}});
  }
  std::shared_ptr<const VMList> answer = std::move(list);
  cache.InsertObject(kListVmsKey, answer, listVmsTTL(), generation);
  return answer;
}

errors::Result<std::vector<VMListItem>> RegistryLogic::GetListVms(
    const context::Context& ctx, const std::optional<std::string>& search) {
  // Each call filters the cached detailed listing, so one cache entry serves every search string;
  // with no search, every named template is answered.
  auto list = cachedListVms(ctx);
  if (!list) return std::unexpected(list.error());
  std::vector<VMListItem> items;
  for (const VMListCacheItem& item : **list) {
    // A search matches the template name or any version's tag or description by substring, e.g.
    // "ubu" matches a template named "ubuntu-22".
    if (!search || matches(item, *search)) items.push_back(item.Item);
  }
  return items;
}

}  // namespace registry_logic
