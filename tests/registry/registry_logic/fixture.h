// Test fixture of the registry logic: a disk store in a temporary directory with a settable
// clock, a fresh size cache, and helpers that push versions through the real version builder.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "registry/backend/dao/reg_cache.h"
#include "registry/backend/dao/vm_backend.h"
#include "registry/backend/disk/backend.h"
#include "registry/backend/disk/disk_provider.h"
#include "registry/backend/disk/image_backend.h"
#include "registry/registry_logic/registry_logic.h"
#include "registry/registry_logic/version_builder.h"
#include "registry/storage/wrappers.h"
#include "testutil/push.h"
#include "testutil/string_reader.h"
#include "testutil/temp_dir.h"

namespace registry_logic::testing {

using namespace std::chrono_literals;

using testutil::StringReader;

// What one push sends. An image or state file with empty content refers to a stored file.
struct Push {
  std::string tag = "";
  std::string name = "template";
  std::string description = "";
  std::map<std::string, std::string> images = {};
  std::map<std::string, std::string> stateFiles = {};
  std::string arch = "amd64";
};

// Faults a forwarding template set injects.
struct Faults {
  bool failDeleteVersion = false;
  std::optional<int64_t> failRetireVersion{};    // this version cannot be taken out of sight
  std::chrono::milliseconds newVersionDelay{0};  // widens the window between check and creation
  bool failSetTag = false;
  bool failCommit = false;
  bool failVmFileClose = false;     // a VM file written into an upload cannot be finished
  std::function<void()> onTouch{};  // called after each heartbeat touch of an upload
};

// A writer whose Close fails after finishing nothing.
class UnfinishableWriter : public storage::Writer {
 public:
  explicit UnfinishableWriter(std::unique_ptr<storage::Writer> target)
      : target_(std::move(target)) {}
  errors::Error Write(const char* data, size_t n) override { return target_->Write(data, n); }
  errors::Error Close() override { return errors::New("close: input/output error"); }

 private:
  std::unique_ptr<storage::Writer> target_;
};

// Forwards to a disk upload, failing where told.
class FaultyUpload : public storage::VersionUploadWrapper {
 public:
  FaultyUpload(std::shared_ptr<storage::VersionUpload> target, Faults faults)
      : VersionUploadWrapper(std::move(target)), faults_(faults) {}
  errors::Error Commit(const context::Context& ctx) override {
    if (faults_.failCommit) return errors::New("rename: device busy");
    return VersionUploadWrapper::Commit(ctx);
  }
  errors::Error SetTag(const context::Context& ctx, const std::string& tag) override {
    if (faults_.failSetTag) return errors::New("disk full");
    return VersionUploadWrapper::SetTag(ctx, tag);
  }
  errors::Result<std::unique_ptr<storage::Writer>> OpenFileForWriting(
      const context::Context& ctx, const std::string& name) override {
    auto writer = VersionUploadWrapper::OpenFileForWriting(ctx, name);
    if (!writer || !faults_.failVmFileClose || name == "images" || name == "state_files") {
      return writer;
    }
    return std::make_unique<UnfinishableWriter>(std::move(*writer));
  }
  errors::Error Touch(const context::Context& ctx) override {
    errors::Error err = VersionUploadWrapper::Touch(ctx);
    if (faults_.onTouch) faults_.onTouch();
    return err;
  }

 private:
  Faults faults_;
};

// Forwards to a disk template, failing where told.
class FaultyVM : public storage::VMWrapper {
 public:
  FaultyVM(std::shared_ptr<storage::VM> target, Faults faults)
      : VMWrapper(std::move(target)), faults_(faults) {}
  errors::Error DeleteVersion(const context::Context& ctx, int64_t n) override {
    if (faults_.failDeleteVersion) return errors::New("permission denied");
    return VMWrapper::DeleteVersion(ctx, n);
  }
  errors::Error RetireVersion(const context::Context& ctx, int64_t n) override {
    if (faults_.failRetireVersion == n) return errors::New("permission denied");
    return VMWrapper::RetireVersion(ctx, n);
  }
  errors::Result<std::shared_ptr<storage::VersionUpload>> NewVersion(
      const context::Context& ctx) override {
    std::this_thread::sleep_for(faults_.newVersionDelay);
    auto upload = VMWrapper::NewVersion(ctx);
    if (!upload) return upload;
    return std::make_shared<FaultyUpload>(*upload, faults_);
  }

 private:
  Faults faults_;
};

// Forwards to the disk template set, injecting faults into its templates.
class FaultyBackend : public storage::VMBackendWrapper {
 public:
  FaultyBackend(std::shared_ptr<storage::VMBackend> target, Faults faults)
      : VMBackendWrapper(std::move(target)), faults_(faults) {}
  errors::Result<std::shared_ptr<storage::VM>> Create(const context::Context& ctx,
                                                      const std::string& id,
                                                      const std::string& arch) override {
    return wrap(VMBackendWrapper::Create(ctx, id, arch));
  }
  errors::Result<std::shared_ptr<storage::VM>> Get(const context::Context& ctx,
                                                   const std::string& id) override {
    return wrap(VMBackendWrapper::Get(ctx, id));
  }

 private:
  errors::Result<std::shared_ptr<storage::VM>> wrap(
      errors::Result<std::shared_ptr<storage::VM>> vm) const {
    if (!vm) return vm;
    return std::make_shared<FaultyVM>(*vm, faults_);
  }

  Faults faults_;
};

// Forwards to a shared-file store whose deletion of one name fails.
class UndeletableFile : public storage::ImageBackendWrapper {
 public:
  UndeletableFile(std::shared_ptr<storage::ImageBackend> target, std::string name)
      : ImageBackendWrapper(std::move(target)), name_(std::move(name)) {}
  errors::Error Delete(const context::Context& ctx, const std::string& name) override {
    if (name == name_ && !healed) return errors::New("permission denied");
    return ImageBackendWrapper::Delete(ctx, name);
  }
  std::atomic<bool> healed{false};

 private:
  std::string name_;
};

class LogicTest : public ::testing::Test {
 protected:
  // A fresh store each time (a table of cases may call SetUp again).
  void SetUp() override {
    tempDir_.emplace("kivo-logic");
    base_ = tempDir_->str();
    now_ = std::chrono::system_clock::now().time_since_epoch().count();
    storage::NowFunc clock = [this] { return storage::Time(storage::Time::duration(now_.load())); };
    provider_ = std::make_shared<disk::DiskProvider>(base_, clock);
    auto images = disk::NewImageBackend(provider_, "images_dir");
    auto state_files = disk::NewImageBackend(provider_, "state_file_dir");
    auto vms = disk::NewDiskBackend(provider_, *images, *state_files, "vm_dir");
    backend_ = *vms;
    Install("disk", backend_);
  }

  // Builds the logic under test over vms and the image store (the fixture's own by default) with
  // the fixture's clock.
  void Install(const std::string& backend_type, std::shared_ptr<storage::VMBackend> vms,
               std::shared_ptr<storage::ImageBackend> images = nullptr) {
    if (!images) images = backend_->ImgBackend();
    logic_ = std::make_unique<RegistryLogic>(backend_type, std::move(vms), std::move(images),
                                             backend_->SfBackend(), [this] { return Clock(); });
  }

  storage::Time Clock() const { return storage::Time(storage::Time::duration(now_.load())); }
  void Advance(std::chrono::nanoseconds d) {
    now_ += std::chrono::duration_cast<storage::Time::duration>(d).count();
  }

  std::string Path(const std::string& relative) const { return base_ + "/" + relative; }
  bool Exists(const std::string& relative) const { return std::filesystem::exists(Path(relative)); }
  void WriteFile(const std::string& relative, const std::string& content) {
    std::filesystem::create_directories(std::filesystem::path(Path(relative)).parent_path());
    std::ofstream(Path(relative)) << content;
  }
  // Dates a file or directory of the store.
  void SetModTime(const std::string& relative, storage::Time t) {
    ASSERT_FALSE(provider_->Touch(context::Background(), relative, t));
  }

  // Pushes one version through the disk version builder and answers Finish's error (or the
  // first error before it).
  errors::Error DoPush(const std::string& id, const Push& push) {
    std::vector<testutil::PushPart> parts = {
        {"vm_files", id + ".yaml",
         "name: " + push.name + "\ndescription: " + push.description + "\n"},
        {"vm_files", "nvram", "nvram"}};
    for (const auto& [name, content] : push.images) parts.push_back({"image_files", name, content});
    for (const auto& [name, content] : push.stateFiles) {
      parts.push_back({"state_files", name, content});
    }
    return testutil::PushVersion(*logic_, ctx_, id, push.tag, push.arch, parts);
  }

  // Starts an upload of id directly in storage, as a push that is still running would leave it.
  std::shared_ptr<storage::VersionUpload> StartUpload(const std::string& id) {
    auto vm = backend_->Get(ctx_, id);
    if (!vm) vm = backend_->Create(ctx_, id, "amd64");
    EXPECT_TRUE(vm.has_value());
    auto upload = (*vm)->NewVersion(ctx_);
    EXPECT_TRUE(upload.has_value());
    return *upload;
  }

  context::Context ctx_ = context::Background();
  std::optional<testutil::TempDir> tempDir_;  // removed after everything below
  std::string base_;
  std::atomic<int64_t> now_;
  std::shared_ptr<disk::DiskProvider> provider_;
  std::shared_ptr<disk::Backend> backend_;
  std::unique_ptr<RegistryLogic> logic_;
};

}  // namespace registry_logic::testing
