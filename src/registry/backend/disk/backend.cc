#include "registry/backend/disk/backend.h"

#include <sys/stat.h>

#include <cerrno>

#include "klog/klog.h"
#include "platform/fmt/fmt.h"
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
  // listing does not leave out. Checked directly rather than by listing every template.
  bool listed = !id.starts_with('.') && !id.starts_with(provider->TmpSizeFilePrefix) &&
                id != provider->SizeFileName && id != provider->ArchFileName;
  std::string full = provider->FullPath(JoinPath({vmDir, id}));
  struct stat st;
  int rc = ::lstat(full.c_str(), &st);
  if (rc != 0 && errno != ENOENT && errno != ENOTDIR) {
    return std::unexpected(
        fmt::Errorf("failed to list directory %s: %w", vmDir, NewPathError("lstat", full, errno)));
  }
  if (!listed || rc != 0 || !S_ISDIR(st.st_mode)) {
    return std::unexpected(errors::Make<storage::NotFoundError>("Could not find VM " + id));
  }
  return std::make_shared<VM>(vmDir, id, provider);
}

errors::Result<std::shared_ptr<storage::VM>> Backend::Create(const context::Context& ctx,
                                                             const std::string& id,
                                                             const std::string&) {
  if (errors::Error err = storage::CheckName(id)) return std::unexpected(err);
  if (errors::Error err = provider->CreateDir(ctx, JoinPath({vmDir, id}))) {
    return std::unexpected(err);
  }
  return std::make_shared<VM>(vmDir, id, provider);
}

errors::Error Backend::Delete(const context::Context& ctx, const std::string& id) {
  if (errors::Error err = storage::CheckName(id)) return err;
  return provider->DeleteDir(ctx, JoinPath({vmDir, id}));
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
  auto file = provider->OpenReader(ctx, JoinPath({vmDir, path}));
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
