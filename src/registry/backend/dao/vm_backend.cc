/*
 * Wraps storage VMs and their versions with the shared stores, and answers template and version
 * sizes. lookupSize holds the common path: the in-memory size cache, checked against the object's
 * last change, then the size recorded beside the object, then a fresh measurement that is recorded
 * and then cached. kTemplateSize and kVersionSize supply the cache methods and log texts that
 * differ, and the naming and saving tuples fill those texts in order.
 */
#include "registry/backend/dao/vm_backend.h"

#include <algorithm>
#include <functional>
#include <tuple>

#include "klog/klog.h"

namespace dao {
namespace {

// The architecture answered when a VM's stored arch text is empty.
constexpr char kDefaultArch[] = "amd64";

// The time to compare a cached size against: the zero time point when it cannot be read.
storage::Time OrZero(const errors::Result<storage::Time>& t) { return t ? *t : storage::kZeroTime; }

// Where the size lookups of a template and of a version differ: their entries in the size cache
// and the texts of their log lines.
struct sizeKind {
  // Called as (sizes.*cached)(key, last_updated); it answers 0 on a miss.
  int64_t (sizeCacher::*cached)(const std::string&, const LastUpdatedFunc&);
  void (sizeCacher::*cache)(const std::string&, int64_t, const LastUpdatedFunc&);
  // Lines that take the object's naming arguments (then the error, for failures).
  const char* fromCacher;
  const char* fromFile;
  // Failure lines take the naming arguments followed by the error, so their last %s prints the
  // error.
  const char* calculateFailed;
  const char* recordFailed;
  // The line that takes the saving arguments, then the size.
  const char* saving;
};

constexpr sizeKind kTemplateSize{
    &sizeCacher::getCachedTemplateSize,
    &sizeCacher::setCachedTemplateSize,
    "fetching template %s size from cacher",
    "fetching template %s size from file",
    "failed to calculate vm size for vmId %q: %s",
    "failed to write size file for vmId %q: %s",
    "saving template %s size %d to cacher",
};

// Naming is (number, id) to fit "version %d ... template %s", and saving is (id, number) to fit
// "template %s version %d size %d".
constexpr sizeKind kVersionSize{
    &sizeCacher::getCachedVersionSize,
    &sizeCacher::setCachedVersionSize,
    "fetching version %d size for template %s from cacher",
    "fetching version %d size for template %s from file",
    "failed to calculate version %d size for vmId %q: %s",
    "failed to write version %d size for vmId %q: %s",
    "saving template %s version %d size %d to cacher",
};

// The size lookup of templates and versions: the size cache while the object's last change is
// unchanged, else the size recorded in storage (GetSize), else the computed size, which is
// recorded (SetSize) before it is cached. Nothing is cached after a failure.
template <typename Stored, typename... Naming, typename... Saving>
errors::Result<int64_t> lookupSize(const context::Context& ctx, const sizeKind& kind,
                                   sizeCacher& sizes, const std::string& key, Stored& stored,
                                   const LastUpdatedFunc& last_updated,
                                   const std::function<errors::Result<int64_t>()>& calculate,
                                   const std::tuple<Naming...>& naming,
                                   const std::tuple<Saving...>& saving) {
  auto verbose = [&](const char* text) {
    if (auto v = klog::V(1)) std::apply([&](const auto&... a) { v.Infof(text, a...); }, naming);
  };
  auto failed = [&](const char* text, const errors::Error& err) {
    std::apply([&](const auto&... a) { klog::Errorf(text, a..., err); }, naming);
  };

  verbose(kind.fromCacher);
  // A cached 0 counts as a miss, so a size recorded as 0 is read from storage on each call.
  if (int64_t cached = (sizes.*kind.cached)(key, last_updated); cached > 0) return cached;
  verbose(kind.fromFile);
  auto size = stored.GetSize(ctx);
  if (!size) {
    // Only a not-found size is computed; any other read failure is returned at once, without a log
    // line and without caching.
    if (!errors::As<storage::NotFoundError>(size.error())) return size;
    size = calculate();
    if (!size) {
      failed(kind.calculateFailed, size.error());
      return size;
    }
    // The size is recorded before it is cached, so a failed write leaves the cache untouched and
    // the next call computes again.
    if (errors::Error err = stored.SetSize(ctx, *size)) {
      failed(kind.recordFailed, err);
      return std::unexpected(err);
    }
  }
  // Stored and freshly computed sizes both reach here. last_updated is called again when caching,
  // so the entry carries the last change as read now.
  if (auto v = klog::V(1)) {
    std::apply([&](const auto&... a) { v.Infof(kind.saving, a..., *size); }, saving);
  }
  (sizes.*kind.cache)(key, *size, last_updated);
  return size;
}

}  // namespace

// VMBackend

errors::Result<VM> VMBackend::Create(const context::Context& ctx, const std::string& id,
                                     const std::string& arch) const {
  auto vm = vms_->Create(ctx, id, arch);
  if (!vm) return std::unexpected(vm.error());
  // A SetArch failure is answered as Create's error, after vms_->Create has already succeeded.
  if (errors::Error err = (*vm)->SetArch(ctx, arch)) return std::unexpected(err);
  return VM(std::move(*vm), stores_);
}

errors::Result<VM> VMBackend::Get(const context::Context& ctx, const std::string& id) const {
  auto vm = vms_->Get(ctx, id);
  if (!vm) return std::unexpected(vm.error());
  return VM(std::move(*vm), stores_);
}

errors::Result<std::vector<VM>> VMBackend::List(const context::Context& ctx) const {
  if (auto v = klog::V(2)) v.Info("Reading vm list");
  auto list = vms_->List(ctx);
  if (!list) return std::unexpected(list.error());
  std::vector<VM> out;
  out.reserve(list->size());
  for (auto& vm : *list) out.emplace_back(std::move(vm), stores_);
  return out;
}

// VM

errors::Result<std::vector<Version>> VM::Versions(const context::Context& ctx) const {
  auto versions = vm_->Versions(ctx);
  if (!versions) return std::unexpected(versions.error());
  std::vector<Version> out;
  out.reserve(versions->size());
  for (auto& version : *versions) out.emplace_back(*this, std::move(version));
  return out;
}

errors::Result<Version> VM::GetVersionByNumber(const context::Context& ctx, int64_t number) const {
  auto version = vm_->GetVersionByNumber(ctx, number);
  if (!version) return std::unexpected(version.error());
  return Version(*this, std::move(*version));
}

errors::Result<std::string> VM::GetArch(const context::Context& ctx) const {
  auto arch = vm_->GetArch(ctx);
  if (!arch) return std::unexpected(arch.error());
  // An empty arch text is taken as a missing arch file and answered with amd64 and a warning, not
  // an error.
  if (arch->empty()) {
    klog::Warningf("vm %s arch file does not exist, assuming default %s", vm_->ID(), kDefaultArch);
    return kDefaultArch;
  }
  return arch;
}

storage::Time VM::LastUpdated(const context::Context& ctx) const {
  auto versions = vm_->Versions(ctx);
  if (versions) {
    // Walks from the end of the version list and skips versions that are uploading or whose upload
    // state cannot be read; the first other version decides.
    for (auto it = versions->rbegin(); it != versions->rend(); ++it) {
      auto uploading = (*it)->IsUploading(ctx);
      if (!uploading || *uploading) continue;
      auto t = (*it)->LastUpdated(ctx);
      if (t) return *t;
      // A failure to read that version's time does not move on to an older version; the answer
      // falls to the clock below.
      break;
    }
  }
  // With no usable version, or an unreadable list, the answer is the current time. A later lookup
  // matches it only if the clock returns the same value, so such a template's size is in effect
  // not served from the cache.
  return stores_->env.now();
}

errors::Result<int64_t> VM::lastTime(const context::Context& ctx, bool pull) const {
  auto versions = vm_->Versions(ctx);
  if (!versions) return std::unexpected(versions.error());
  // Starting from 0, an empty version list answers 0; the first failing read aborts the whole
  // answer.
  int64_t latest = 0;
  for (auto& version : *versions) {
    auto t = pull ? version->GetLastPull(ctx) : version->GetLastPush(ctx);
    if (!t) return std::unexpected(t.error());
    latest = std::max(latest, *t);
  }
  return latest;
}

errors::Result<int64_t> VM::GetLastPull(const context::Context& ctx) const {
  return lastTime(ctx, true);
}

errors::Result<int64_t> VM::GetLastPush(const context::Context& ctx) const {
  return lastTime(ctx, false);
}

errors::Result<int64_t> VM::GetSize(const context::Context& ctx) const {
  const std::string id = vm_->ID();
  // The template's cache key and both log tuples are its id alone.
  return lookupSize(
      ctx, kTemplateSize, *stores_->env.sizes, id, *vm_, [&] { return LastUpdated(ctx); },
      [&] { return CalculateSize(ctx); }, std::tuple(id), std::tuple(id));
}

// Version

errors::Result<int64_t> Version::calculateSize(const context::Context& ctx) const {
  int64_t total = 0;
  // Sums the files of one store and skips empty names and files not found. Names are not
  // deduplicated, so a name listed twice counts twice.
  auto add = [&](const ImageBackend& store, const errors::Result<std::vector<std::string>>& names) {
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
  const Stores& stores = *vm_.stores_;
  // Images are measured before state files; a failure with the images skips the state files.
  if (errors::Error err = add(stores.images, version_->GetImages(ctx))) {
    return std::unexpected(err);
  }
  if (errors::Error err = add(stores.stateFiles, version_->GetStateFiles(ctx))) {
    return std::unexpected(err);
  }
  return total;
}

errors::Result<int64_t> Version::GetSize(const context::Context& ctx) const {
  const std::string id = vm_.vm_->ID();
  const int64_t number = version_->Number();
  // The version's last change comes from its own record. When that record cannot be read, the zero
  // time is both stored and compared, so the cache still serves the size.
  return lookupSize(
      ctx, kVersionSize, *vm_.stores_->env.sizes, versionKey(id, number), *version_,
      [&] { return OrZero(version_->LastUpdated(ctx)); }, [&] { return calculateSize(ctx); },
      std::tuple(number, id), std::tuple(id, number));
}

}  // namespace dao
