// The wrappers that registry code uses instead of the raw storage interfaces: they pass storage
// operations through and add the computed ones (sizes with a persistent record and an in-memory
// cache, a template's last change, last pull and last push, the default architecture). They are
// short-lived copyable views built per request; they own no storage and hold no state of their own.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "registry/backend/dao/image_backend.h"
#include "registry/backend/dao/size_cacher.h"
#include "registry/storage/storage.h"

namespace dao {

// What the wrappers take from their surroundings: the clock and the size cache, shared by every
// wrapper made from one VMBackend.
struct Env {
  storage::NowFunc now = storage::SystemNow;
  std::shared_ptr<sizeCacher> sizes = std::make_shared<sizeCacher>();
};

class Version;

// One template, with the image and state-file stores its versions refer to.
class VM {
 public:
  VM(std::shared_ptr<storage::VM> vm, ImageBackend img_backend, ImageBackend sf_backend, Env env)
      : vm(std::move(vm)),
        imgBackend(std::move(img_backend)),
        sfBackend(std::move(sf_backend)),
        env(std::move(env)) {}

  std::string ID() const { return vm->ID(); }
  errors::Error DeleteVersion(const context::Context& ctx, int64_t number) {
    return vm->DeleteVersion(ctx, number);
  }
  errors::Error InvalidateSize(const context::Context& ctx) { return vm->InvalidateSize(ctx); }
  errors::Result<std::string> Name(const context::Context& ctx) { return vm->Name(ctx); }
  errors::Result<std::shared_ptr<storage::VersionUpload>> NewVersion(const context::Context& ctx) {
    return vm->NewVersion(ctx);
  }
  errors::Error SetArch(const context::Context& ctx, const std::string& arch) {
    return vm->SetArch(ctx, arch);
  }
  errors::Error SetSize(const context::Context& ctx, int64_t size) {
    return vm->SetSize(ctx, size);
  }

  // All versions, each wrapped to point back at this template.
  errors::Result<std::vector<Version>> Versions(const context::Context& ctx);
  errors::Result<Version> GetVersionByNumber(const context::Context& ctx, int64_t number);
  // The recorded architecture, "amd64" (with a warning) when none is recorded.
  errors::Result<std::string> GetArch(const context::Context& ctx);
  // The template size: the size cache, else the recorded size, else CalculateSize (then recorded).
  errors::Result<int64_t> GetSize(const context::Context& ctx);
  // Sums the sizes of the distinct image and state file names of all committed versions; files
  // missing from their store count 0.
  errors::Result<int64_t> CalculateSize(const context::Context& ctx);
  // The last change of the latest committed version; the current time when there is none.
  storage::Time LastUpdated(const context::Context& ctx);
  // The maximum over all versions, in-progress uploads included; 0 when never recorded.
  errors::Result<int64_t> GetLastPull(const context::Context& ctx);
  errors::Result<int64_t> GetLastPush(const context::Context& ctx);

  const ImageBackend& ImgBackend() const { return imgBackend; }
  const ImageBackend& SfBackend() const { return sfBackend; }
  const Env& Environment() const { return env; }
  const std::shared_ptr<storage::VM>& Storage() const { return vm; }

 private:
  errors::Result<int64_t> lastTime(const context::Context& ctx, bool pull);

  std::shared_ptr<storage::VM> vm;
  ImageBackend imgBackend;
  ImageBackend sfBackend;
  Env env;
};

// One version of a template.
class Version {
 public:
  Version(VM vm, std::shared_ptr<storage::Version> version)
      : vm(std::move(vm)), version(std::move(version)) {}

  std::string GetConfigFile(const context::Context& ctx) { return version->GetConfigFile(ctx); }
  storage::Time GetCreationDate(const context::Context& ctx) {
    return version->GetCreationDate(ctx);
  }
  errors::Result<std::string> GetDescription(const context::Context& ctx) {
    return version->GetDescription(ctx);
  }
  errors::Result<std::string> GetDownloadPath(const context::Context& ctx,
                                              const std::string& name) {
    return version->GetDownloadPath(ctx, name);
  }
  errors::Result<std::vector<std::string>> GetImages(const context::Context& ctx) {
    return version->GetImages(ctx);
  }
  errors::Result<int64_t> GetLastPull(const context::Context& ctx) {
    return version->GetLastPull(ctx);
  }
  errors::Result<int64_t> GetLastPush(const context::Context& ctx) {
    return version->GetLastPush(ctx);
  }
  std::string GetNVRAMFile() const { return version->GetNVRAMFile(); }
  std::string GetStateFile(const context::Context& ctx) { return version->GetStateFile(ctx); }
  errors::Result<std::vector<std::string>> GetStateFiles(const context::Context& ctx) {
    return version->GetStateFiles(ctx);
  }
  errors::Result<bool> IsUploading(const context::Context& ctx) {
    return version->IsUploading(ctx);
  }
  errors::Result<storage::Time> LastUpdated(const context::Context& ctx) {
    return version->LastUpdated(ctx);
  }
  int64_t Number() const { return version->Number(); }
  errors::Error SetLastPull(const context::Context& ctx, storage::Time t) {
    return version->SetLastPull(ctx, t);
  }
  errors::Error SetLastPush(const context::Context& ctx, storage::Time t) {
    return version->SetLastPush(ctx, t);
  }
  errors::Error SetSize(const context::Context& ctx, int64_t size) {
    return version->SetSize(ctx, size);
  }
  errors::Result<std::string> Tag(const context::Context& ctx) { return version->Tag(ctx); }

  // The version size: the size cache, else the recorded size, else computed from the sizes of
  // its image and state files (then recorded).
  errors::Result<int64_t> GetSize(const context::Context& ctx);

  const VM& Vm() const { return vm; }
  const std::shared_ptr<storage::Version>& Storage() const { return version; }

 private:
  errors::Result<int64_t> calculateSize(const context::Context& ctx);

  VM vm;
  std::shared_ptr<storage::Version> version;
};

// The template set of the configured backend with its image and state-file stores; one per
// process, built at start-up.
class VMBackend {
 public:
  VMBackend(std::shared_ptr<storage::VMBackend> vms, std::shared_ptr<storage::ImageBackend> img,
            std::shared_ptr<storage::ImageBackend> sf, Env env = {})
      : vms(std::move(vms)), imgBackend(std::move(img)), sfBackend(std::move(sf)), env(env) {}

  std::string BaseName() const { return vms->BaseName(); }
  errors::Error Delete(const context::Context& ctx, const std::string& id) {
    return vms->Delete(ctx, id);
  }
  storage::Capacity DiskInfo(const context::Context& ctx) { return vms->DiskInfo(ctx); }
  storage::Time LastUpdated(const context::Context& ctx) { return vms->LastUpdated(ctx); }
  errors::Result<std::unique_ptr<storage::Stream>> OpenReader(const context::Context& ctx,
                                                              const std::string& path) {
    return vms->OpenReader(ctx, path);
  }

  // Creates the template, then records its architecture.
  errors::Result<VM> Create(const context::Context& ctx, const std::string& id,
                            const std::string& arch);
  errors::Result<VM> Get(const context::Context& ctx, const std::string& id);
  errors::Result<std::vector<VM>> List(const context::Context& ctx);

  const ImageBackend& ImgBackend() const { return imgBackend; }
  const ImageBackend& SfBackend() const { return sfBackend; }
  const std::shared_ptr<storage::VMBackend>& Storage() const { return vms; }

 private:
  VM wrap(std::shared_ptr<storage::VM> vm) const;

  std::shared_ptr<storage::VMBackend> vms;
  ImageBackend imgBackend;
  ImageBackend sfBackend;
  Env env;
};

}  // namespace dao
