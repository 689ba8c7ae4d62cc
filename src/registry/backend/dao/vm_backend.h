// The wrappers that registry code uses over the storage interfaces. They hold only what storage
// does not answer by itself: sizes with a persistent record and an in-memory cache, a template's
// last change, last pull and last push, the default architecture, and templates created with
// their architecture recorded. Every plain storage operation is called on Storage().
//
// They are cheap handles built per request: a VM shares its storage template and the stores of its
// VMBackend; a Version shares its VM's. They own no storage and hold no state of their own.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "registry/backend/dao/image_backend.h"
#include "registry/backend/dao/size_cacher.h"
#include "registry/storage/storage.h"

namespace dao {

// What the wrappers take from their surroundings: the clock and the size cache.
struct Env {
  storage::NowFunc now = storage::SystemNow;
  std::shared_ptr<sizeCacher> sizes = std::make_shared<sizeCacher>();
};

// What every wrapper made from one VMBackend shares: the stores its versions' files live in,
// and its Env.
struct Stores {
  ImageBackend images;
  ImageBackend stateFiles;
  Env env;
};

class Version;

// One template.
class VM {
 public:
  VM(std::shared_ptr<storage::VM> vm, std::shared_ptr<const Stores> stores)
      : vm_(std::move(vm)), stores_(std::move(stores)) {}

  // All versions, each wrapped to point back at this template.
  errors::Result<std::vector<Version>> Versions(const context::Context& ctx) const;
  errors::Result<Version> GetVersionByNumber(const context::Context& ctx, int64_t number) const;
  // The recorded architecture, "amd64" (with a warning) when none is recorded.
  errors::Result<std::string> GetArch(const context::Context& ctx) const;
  // The template size: the size cache, else the recorded size, else CalculateSize (then recorded).
  errors::Result<int64_t> GetSize(const context::Context& ctx) const;
  // Sums the sizes of the distinct image and state file names of all committed versions; files
  // missing from their store count 0.
  errors::Result<int64_t> CalculateSize(const context::Context& ctx) const;
  // The last change of the latest committed version; the current time when there is none.
  storage::Time LastUpdated(const context::Context& ctx) const;
  // The maximum over all versions, in-progress uploads included; 0 when never recorded.
  errors::Result<int64_t> GetLastPull(const context::Context& ctx) const;
  errors::Result<int64_t> GetLastPush(const context::Context& ctx) const;

  // The template itself, for every plain operation (ID, Name, SetArch, NewVersion, ...).
  const std::shared_ptr<storage::VM>& Storage() const { return vm_; }

 private:
  friend class Version;  // measures its files in the template's stores
  errors::Result<int64_t> lastTime(const context::Context& ctx, bool pull) const;

  std::shared_ptr<storage::VM> vm_;
  std::shared_ptr<const Stores> stores_;
};

// One version of a template.
class Version {
 public:
  Version(VM vm, std::shared_ptr<storage::Version> version)
      : vm_(std::move(vm)), version_(std::move(version)) {}

  // The version size: the size cache, else the recorded size, else computed from the sizes of
  // its image and state files (then recorded).
  errors::Result<int64_t> GetSize(const context::Context& ctx) const;

  const VM& Vm() const { return vm_; }
  // The version itself, for every plain operation (Number, Tag, GetImages, SetLastPull, ...).
  const std::shared_ptr<storage::Version>& Storage() const { return version_; }

 private:
  errors::Result<int64_t> calculateSize(const context::Context& ctx) const;

  VM vm_;
  std::shared_ptr<storage::Version> version_;
};

// The template set of the configured backend with its image and state-file stores; one per
// process, built at start-up.
class VMBackend {
 public:
  VMBackend(std::shared_ptr<storage::VMBackend> vms, std::shared_ptr<storage::ImageBackend> img,
            std::shared_ptr<storage::ImageBackend> sf, Env env = {})
      : vms_(std::move(vms)),
        stores_(std::make_shared<const Stores>(
            Stores{ImageBackend(std::move(img)), ImageBackend(std::move(sf)), std::move(env)})) {}

  // Creates the template, then records its architecture.
  errors::Result<VM> Create(const context::Context& ctx, const std::string& id,
                            const std::string& arch) const;
  errors::Result<VM> Get(const context::Context& ctx, const std::string& id) const;
  errors::Result<std::vector<VM>> List(const context::Context& ctx) const;

  const ImageBackend& ImgBackend() const { return stores_->images; }
  const ImageBackend& SfBackend() const { return stores_->stateFiles; }
  // The template set itself, for every plain operation (Delete, DiskInfo, Retire, ...).
  const std::shared_ptr<storage::VMBackend>& Storage() const { return vms_; }

 private:
  std::shared_ptr<storage::VMBackend> vms_;
  std::shared_ptr<const Stores> stores_;
};

}  // namespace dao
