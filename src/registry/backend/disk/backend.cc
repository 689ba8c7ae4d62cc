#include "registry/backend/disk/backend.h"

#include <sys/stat.h>

#include <cerrno>

#include "klog/klog.h"
#include "platform/fmt/fmt.h"
#include "platform/path/path.h"
#include "registry/backend/disk/disk_info.h"
#include "registry/backend/disk/vm.h"

namespace disk {

errors::Result<std::vector<std::shared_ptr<storage::VM>>> Backend::List(
    const context::Context& ctx) {
  auto names = provider->ListDir(ctx, vmDir, true);
  if (!names) {
    // Every listing failure is a file-system path error: the directory is made, and is empty.
    if (errors::Error err = provider->CreateDir(ctx, vmDir)) return std::unexpected(err);
    return std::vector<std::shared_ptr<storage::VM>>{};
  }
  std::vector<std::shared_ptr<storage::VM>> vms;
  vms.reserve(names->size());
  for (std::string& name : *names) {
    vms.push_back(std::make_shared<VM>(vmDir, std::move(name), provider));
  }
  return vms;
}

errors::Result<std::shared_ptr<storage::VM>> Backend::Get(const context::Context& ctx,
                                                          const std::string& id) {
  if (errors::Error err = storage::CheckName(id)) return std::unexpected(err);
  if (!provider->PathExists(ctx, vmDir).second) {
    if (errors::Error err = provider->CreateDir(ctx, vmDir)) {
      return std::unexpected(fmt::Errorf("failed to create directory %s: %w", vmDir, err));
    }
  }
  // The template exists when a listing of vm_dir would hold id: a directory whose name the
  // listing does not leave out. Answered by one status call instead of a listing of every
  // template, with the listing's outcomes: a name too long for any entry is simply not there,
  // while a vm_dir that cannot be listed (not a directory, no access) is an error.
  errors::Error not_found = errors::Make<storage::NotFoundError>("Could not find VM " + id);
  if (storage::CheckTemplateId(id)) return std::unexpected(not_found);
  std::string full = provider->FullPath(path::Join({vmDir, id}));
  struct stat st;
  if (::lstat(full.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) return std::unexpected(not_found);
    return std::make_shared<VM>(vmDir, id, provider);
  }
  int err = errno;
  if (err == ENOENT || err == ENAMETOOLONG) return std::unexpected(not_found);
  errors::Error cause = err == ENOTDIR ? NewPathError("open", provider->FullPath(vmDir), err)
                                       : NewPathError("lstat", full, err);
  return std::unexpected(fmt::Errorf("failed to list directory %s: %w", vmDir, cause));
}

errors::Result<std::shared_ptr<storage::VM>> Backend::Create(const context::Context& ctx,
                                                             const std::string& id,
                                                             const std::string&) {
  // A template that no listing would show is never made.
  if (errors::Error err = storage::CheckTemplateId(id)) return std::unexpected(err);
  if (errors::Error err = provider->CreateDir(ctx, path::Join({vmDir, id}))) {
    return std::unexpected(err);
  }
  return std::make_shared<VM>(vmDir, id, provider);
}

errors::Error Backend::Delete(const context::Context& ctx, const std::string& id) {
  if (errors::Error err = storage::CheckName(id)) return err;
  return provider->RemoveDir(ctx, vmDir, id);
}

errors::Error Backend::Retire(const context::Context& ctx, const std::string& id) {
  if (errors::Error err = storage::CheckName(id)) return err;
  auto hidden = provider->Hide(ctx, vmDir, id, kRetiredPrefix);
  if (!hidden) {
    if (IsNotExist(hidden.error())) {
      return errors::Make<storage::NotFoundError>("Could not find VM " + id);
    }
    return hidden.error();
  }
  klog::Infof("retired vm %q as %q", id, *hidden);
  return {};
}

namespace {

// A retired template (all of its version directories count) or a retired version, or a
// directory an earlier process left half removed (it lists nothing).
class RetiredDir : public storage::Retired {
 public:
  // owner is the template id holding a retired version, empty for a directory in vm_dir.
  RetiredDir(std::shared_ptr<DiskProvider> provider, std::string vm_dir, std::string owner,
             std::string name, bool half_removed)
      : provider_(std::move(provider)),
        vmDir_(std::move(vm_dir)),
        owner_(std::move(owner)),
        name_(std::move(name)),
        halfRemoved_(half_removed) {}

  std::string Name() const override { return path::Join({vmDir_, owner_, name_}); }
  errors::Result<std::vector<std::string>> GetImages(const context::Context& ctx) override {
    return names(ctx, false);
  }
  errors::Result<std::vector<std::string>> GetStateFiles(const context::Context& ctx) override {
    return names(ctx, true);
  }
  errors::Error Purge(const context::Context& ctx) override {
    return provider_->DeleteDir(ctx, Name());
  }

 private:
  // The lists of the retired version, or of every version directory of the retired template.
  errors::Result<std::vector<std::string>> names(const context::Context& ctx, bool state_files) {
    std::vector<std::string> out;
    if (halfRemoved_) return out;
    std::vector<std::shared_ptr<Version>> versions;
    if (owner_.empty()) {
      auto vm = std::make_shared<VM>(vmDir_, name_, provider_);
      auto subdirs = provider_->ListHidden(ctx, Name(), "");
      if (!subdirs) return std::unexpected(subdirs.error());
      for (const std::string& sub : *subdirs) {
        versions.push_back(std::make_shared<Version>(vm, sub, 0));
      }
    } else {
      auto vm = std::make_shared<VM>(vmDir_, owner_, provider_);
      versions.push_back(std::make_shared<Version>(vm, name_, 0));
    }
    for (auto& version : versions) {
      auto listed = state_files ? version->GetStateFiles(ctx) : version->GetImages(ctx);
      if (!listed) {
        if (IsNotExist(listed.error())) continue;
        return std::unexpected(listed.error());
      }
      out.insert(out.end(), listed->begin(), listed->end());
    }
    return out;
  }

  std::shared_ptr<DiskProvider> provider_;
  std::string vmDir_;
  std::string owner_;
  std::string name_;
  bool halfRemoved_;
};

}  // namespace

errors::Result<std::vector<std::shared_ptr<storage::Retired>>> Backend::ListRetired(
    const context::Context& ctx) {
  std::vector<std::shared_ptr<storage::Retired>> out;
  // The retired and half-removed directories held by vm_dir (owner empty) or by a template.
  auto collect = [&](const std::string& owner) -> errors::Error {
    const std::string dir = path::Join({vmDir, owner});
    auto retired = provider->ListHidden(ctx, dir, kRetiredPrefix);
    if (!retired) return IsNotExist(retired.error()) ? errors::Error() : retired.error();
    for (std::string& name : *retired) {
      out.push_back(std::make_shared<RetiredDir>(provider, vmDir, owner, std::move(name), false));
    }
    auto removing = provider->ListHidden(ctx, dir, kRemovingPrefix);
    if (!removing) return IsNotExist(removing.error()) ? errors::Error() : removing.error();
    for (std::string& name : *removing) {
      if (!HiddenByOtherProcess(name, kRemovingPrefix)) continue;
      out.push_back(std::make_shared<RetiredDir>(provider, vmDir, owner, std::move(name), true));
    }
    return {};
  };
  if (errors::Error err = collect("")) return std::unexpected(err);
  auto ids = provider->ListDir(ctx, vmDir, true);
  if (!ids) {
    if (IsNotExist(ids.error())) return out;
    return std::unexpected(ids.error());
  }
  for (const std::string& id : *ids) {
    if (errors::Error err = collect(id)) return std::unexpected(err);
  }
  return out;
}

storage::Capacity Backend::DiskInfo(const context::Context& ctx) {
  return GetDiskInfo(ctx, provider->BasePath);
}

storage::Time Backend::LastUpdated(const context::Context& ctx) {
  auto t = provider->ModTime(ctx, vmDir);
  if (!t) {
    klog::Error("error getting last updated timestamp: " + t.error().Message());
    return provider->Now();
  }
  return *t;
}

errors::Result<std::unique_ptr<storage::Stream>> Backend::OpenReader(const context::Context& ctx,
                                                                     const std::string& path) {
  if (errors::Error err = storage::CheckPath(path)) return std::unexpected(err);
  auto file = provider->OpenReader(ctx, path::Join({vmDir, path}));
  if (!file) return std::unexpected(file.error());
  return std::unique_ptr<storage::Stream>(std::move(*file));
}

errors::Result<std::shared_ptr<Backend>> NewDiskBackend(std::shared_ptr<DiskProvider> provider,
                                                        std::shared_ptr<ImageBackend> img_backend,
                                                        std::shared_ptr<ImageBackend> sf_backend,
                                                        const std::string& vm_dir) {
  if (storage::CheckName(vm_dir)) {
    return std::unexpected(
        fmt::Errorf("the vm directory %q must be a single path element", vm_dir));
  }
  return std::make_shared<Backend>(std::move(provider), std::move(img_backend),
                                   std::move(sf_backend), vm_dir);
}

}  // namespace disk
