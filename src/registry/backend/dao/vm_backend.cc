#include "registry/backend/dao/vm_backend.h"

#include <algorithm>

#include "klog/klog.h"

namespace dao {
namespace {

constexpr char kDefaultArch[] = "amd64";

// The time to compare a cached size against: the zero time point when it cannot be read.
storage::Time OrZero(const errors::Result<storage::Time>& t) { return t ? *t : storage::kZeroTime; }

}  // namespace

// VMBackend

VM VMBackend::wrap(std::shared_ptr<storage::VM> vm) const {
  return VM(std::move(vm), imgBackend, sfBackend, env);
}

errors::Result<VM> VMBackend::Create(const context::Context& ctx, const std::string& id,
                                     const std::string& arch) {
  auto vm = vms->Create(ctx, id, arch);
  if (!vm) return std::unexpected(vm.error());
  if (errors::Error err = (*vm)->SetArch(ctx, arch)) return std::unexpected(err);
  return wrap(std::move(*vm));
}

errors::Result<VM> VMBackend::Get(const context::Context& ctx, const std::string& id) {
  auto vm = vms->Get(ctx, id);
  if (!vm) return std::unexpected(vm.error());
  return wrap(std::move(*vm));
}

errors::Result<std::vector<VM>> VMBackend::List(const context::Context& ctx) {
  if (auto v = klog::V(2)) v.Info("Reading vm list");
  auto list = vms->List(ctx);
  if (!list) return std::unexpected(list.error());
  std::vector<VM> out;
  out.reserve(list->size());
  for (auto& vm : *list) out.push_back(wrap(std::move(vm)));
  return out;
}

// VM

errors::Result<std::vector<Version>> VM::Versions(const context::Context& ctx) {
  auto versions = vm->Versions(ctx);
  if (!versions) return std::unexpected(versions.error());
  std::vector<Version> out;
  out.reserve(versions->size());
  for (auto& version : *versions) out.emplace_back(*this, std::move(version));
  return out;
}

errors::Result<Version> VM::GetVersionByNumber(const context::Context& ctx, int64_t number) {
  auto version = vm->GetVersionByNumber(ctx, number);
  if (!version) return std::unexpected(version.error());
  return Version(*this, std::move(*version));
}

errors::Result<std::string> VM::GetArch(const context::Context& ctx) {
  auto arch = vm->GetArch(ctx);
  if (!arch) return std::unexpected(arch.error());
  if (arch->empty()) {
    klog::Warningf("vm %s arch file does not exist, assuming default %s", ID(), kDefaultArch);
    return kDefaultArch;
  }
  return arch;
}

storage::Time VM::LastUpdated(const context::Context& ctx) {
  auto versions = vm->Versions(ctx);
  if (versions) {
    for (auto it = versions->rbegin(); it != versions->rend(); ++it) {
      auto uploading = (*it)->IsUploading(ctx);
      if (!uploading || *uploading) continue;
      auto t = (*it)->LastUpdated(ctx);
      if (t) return *t;
      break;
    }
  }
  return env.now();
}

errors::Result<int64_t> VM::lastTime(const context::Context& ctx, bool pull) {
  auto versions = vm->Versions(ctx);
  if (!versions) return std::unexpected(versions.error());
  int64_t latest = 0;
  for (auto& version : *versions) {
    auto t = pull ? version->GetLastPull(ctx) : version->GetLastPush(ctx);
    if (!t) return std::unexpected(t.error());
    latest = std::max(latest, *t);
  }
  return latest;
}

errors::Result<int64_t> VM::GetLastPull(const context::Context& ctx) { return lastTime(ctx, true); }

errors::Result<int64_t> VM::GetLastPush(const context::Context& ctx) {
  return lastTime(ctx, false);
}

errors::Result<int64_t> VM::GetSize(const context::Context& ctx) {
  const std::string id = ID();
  LastUpdatedFunc last_updated = [&] { return LastUpdated(ctx); };
  if (auto v = klog::V(1)) v.Infof("fetching template %s size from cacher", id);
  if (int64_t cached = env.sizes->getCachedTemplateSize(id, last_updated); cached > 0) {
    return cached;
  }
  if (auto v = klog::V(1)) v.Infof("fetching template %s size from file", id);
  auto size = vm->GetSize(ctx);
  if (!size) {
    if (!errors::As<storage::NotFoundError>(size.error())) return size;
    size = CalculateSize(ctx);
    if (!size) {
      klog::Errorf("failed to calculate vm size for vmId %q: %s", id, size.error());
      return size;
    }
    if (errors::Error err = vm->SetSize(ctx, *size)) {
      klog::Errorf("failed to write size file for vmId %q: %s", id, err);
      return std::unexpected(err);
    }
  }
  if (auto v = klog::V(1)) v.Infof("saving template %s size %d to cacher", id, *size);
  env.sizes->setCachedTemplateSize(id, *size, last_updated);
  return size;
}

// Version

errors::Result<int64_t> Version::calculateSize(const context::Context& ctx) {
  int64_t total = 0;
  auto add = [&](ImageBackend store, const errors::Result<std::vector<std::string>>& names) {
    if (!names) return names.error();
    for (const std::string& name : *names) {
      if (name.empty()) continue;
      auto size = store.GetFileSize(ctx, name);
      if (size) {
        total += *size;
      } else if (!errors::As<storage::NotFoundError>(size.error())) {
        return size.error();
      }
    }
    return errors::Error();
  };
  if (errors::Error err = add(vm.ImgBackend(), version->GetImages(ctx))) {
    return std::unexpected(err);
  }
  if (errors::Error err = add(vm.SfBackend(), version->GetStateFiles(ctx))) {
    return std::unexpected(err);
  }
  return total;
}

errors::Result<int64_t> Version::GetSize(const context::Context& ctx) {
  const std::string id = vm.ID();
  const int64_t number = Number();
  const std::string key = versionKey(id, number);
  LastUpdatedFunc last_updated = [&] { return OrZero(version->LastUpdated(ctx)); };
  sizeCacher& sizes = *vm.Environment().sizes;
  if (auto v = klog::V(1))
    v.Infof("fetching version %d size for template %s from cacher", number, id);
  if (int64_t cached = sizes.getCachedVersionSize(key, last_updated); cached > 0) return cached;
  if (auto v = klog::V(1))
    v.Infof("fetching version %d size for template %s from file", number, id);
  auto size = version->GetSize(ctx);
  if (!size) {
    if (!errors::As<storage::NotFoundError>(size.error())) return size;
    size = calculateSize(ctx);
    if (!size) {
      klog::Errorf("failed to calculate version %d size for vmId %q: %s", number, id, size.error());
      return size;
    }
    if (errors::Error err = version->SetSize(ctx, *size)) {
      klog::Errorf("failed to write version %d size for vmId %q: %s", number, id, err);
      return std::unexpected(err);
    }
  }
  if (auto v = klog::V(1)) {
    v.Infof("saving template %s version %d size %d to cacher", id, number, *size);
  }
  sizes.setCachedVersionSize(key, *size, last_updated);
  return size;
}

}  // namespace dao
