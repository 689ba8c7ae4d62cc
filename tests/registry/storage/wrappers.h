// Test support: forwarding wrappers over the storage interfaces, one per interface; each passes
// every call to the object it wraps. A test that breaks one operation derives from the wrapper
// and overrides only that operation.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "registry/storage/storage.h"

namespace storage {

// Holds the upload through a shared_ptr, sharing ownership with whoever made it. Every override
// returns the target's result unchanged, errors included. A derived class that replaces, say,
// Commit can still reach the real upload through target().
class VersionUploadWrapper : public VersionUpload {
 public:
  explicit VersionUploadWrapper(std::shared_ptr<VersionUpload> target)
      : target_(std::move(target)) {}
  errors::Error Commit(const context::Context& ctx) override { return target_->Commit(ctx); }
  // The writer comes straight from the target, so the bytes written to it never pass through the
  // wrapper.
  errors::Result<std::unique_ptr<Writer>> OpenFileForWriting(const context::Context& ctx,
                                                             const std::string& name) override {
    return target_->OpenFileForWriting(ctx, name);
  }
  errors::Error Rollback(const context::Context& ctx) override { return target_->Rollback(ctx); }
  errors::Error SetLastPush(const context::Context& ctx, Time t) override {
    return target_->SetLastPush(ctx, t);
  }
  errors::Error SetSize(const context::Context& ctx, int64_t size) override {
    return target_->SetSize(ctx, size);
  }
  errors::Error SetTag(const context::Context& ctx, const std::string& tag) override {
    return target_->SetTag(ctx, tag);
  }
  errors::Error Touch(const context::Context& ctx) override { return target_->Touch(ctx); }

 protected:
  // Derived wrappers can call the target but cannot replace the pointer; every member dereferences
  // it, so it must not be null.
  const std::shared_ptr<VersionUpload>& target() const { return target_; }

 private:
  std::shared_ptr<VersionUpload> target_;
};

// Forwards every read and write of a version. Number and GetNVRAMFile are const and take no
// context, so overrides of them cannot use one.
class VersionWrapper : public Version {
 public:
  explicit VersionWrapper(std::shared_ptr<Version> target) : target_(std::move(target)) {}
  std::string GetConfigFile(const context::Context& ctx) override {
    return target_->GetConfigFile(ctx);
  }
  Time GetCreationDate(const context::Context& ctx) override {
    return target_->GetCreationDate(ctx);
  }
  errors::Result<std::string> GetDescription(const context::Context& ctx) override {
    return target_->GetDescription(ctx);
  }
  errors::Result<std::string> GetDownloadPath(const context::Context& ctx,
                                              const std::string& name) override {
    return target_->GetDownloadPath(ctx, name);
  }
  errors::Result<std::vector<std::string>> GetImages(const context::Context& ctx) override {
    return target_->GetImages(ctx);
  }
  errors::Result<int64_t> GetLastPull(const context::Context& ctx) override {
    return target_->GetLastPull(ctx);
  }
  errors::Result<int64_t> GetLastPush(const context::Context& ctx) override {
    return target_->GetLastPush(ctx);
  }
  // Takes no context, so a wrapper can change this answer only by fixed logic.
  std::string GetNVRAMFile() const override { return target_->GetNVRAMFile(); }
  errors::Result<int64_t> GetSize(const context::Context& ctx) override {
    return target_->GetSize(ctx);
  }
  std::string GetStateFile(const context::Context& ctx) override {
    return target_->GetStateFile(ctx);
  }
  errors::Result<std::vector<std::string>> GetStateFiles(const context::Context& ctx) override {
    return target_->GetStateFiles(ctx);
  }
  errors::Result<bool> IsUploading(const context::Context& ctx) override {
    return target_->IsUploading(ctx);
  }
  errors::Result<Time> LastUpdated(const context::Context& ctx) override {
    return target_->LastUpdated(ctx);
  }
  int64_t Number() const override { return target_->Number(); }
  errors::Error SetLastPull(const context::Context& ctx, Time t) override {
    return target_->SetLastPull(ctx, t);
  }
  errors::Error SetLastPush(const context::Context& ctx, Time t) override {
    return target_->SetLastPush(ctx, t);
  }
  errors::Error SetSize(const context::Context& ctx, int64_t size) override {
    return target_->SetSize(ctx, size);
  }
  errors::Result<std::string> Tag(const context::Context& ctx) override {
    return target_->Tag(ctx);
  }

 protected:
  const std::shared_ptr<Version>& target() const { return target_; }

 private:
  std::shared_ptr<Version> target_;
};

// Forwards the name, the two file lists and Purge of a retired template.
class RetiredWrapper : public Retired {
 public:
  explicit RetiredWrapper(std::shared_ptr<Retired> target) : target_(std::move(target)) {}
  std::string Name() const override { return target_->Name(); }
  errors::Result<std::vector<std::string>> GetImages(const context::Context& ctx) override {
    return target_->GetImages(ctx);
  }
  errors::Result<std::vector<std::string>> GetStateFiles(const context::Context& ctx) override {
    return target_->GetStateFiles(ctx);
  }
  // Overriding only Purge leaves Name and the lists answering from the real retired entry.
  errors::Error Purge(const context::Context& ctx) override { return target_->Purge(ctx); }

 protected:
  const std::shared_ptr<Retired>& target() const { return target_; }

 private:
  std::shared_ptr<Retired> target_;
};

// Forwards each call on a template. Versions, GetVersionByNumber and NewVersion return the
// target's own objects unwrapped, so a test that wants a broken version or upload must override
// those calls and wrap what they return.
class VMWrapper : public VM {
 public:
  explicit VMWrapper(std::shared_ptr<VM> target) : target_(std::move(target)) {}
  // Forwards the version number unchanged, including numbers of uploads still open.
  errors::Error DeleteVersion(const context::Context& ctx, int64_t number) override {
    return target_->DeleteVersion(ctx, number);
  }
  errors::Result<std::string> GetArch(const context::Context& ctx) override {
    return target_->GetArch(ctx);
  }
  errors::Result<int64_t> GetSize(const context::Context& ctx) override {
    return target_->GetSize(ctx);
  }
  errors::Result<std::shared_ptr<Version>> GetVersionByNumber(const context::Context& ctx,
                                                              int64_t number) override {
    return target_->GetVersionByNumber(ctx, number);
  }
  std::string ID() const override { return target_->ID(); }
  errors::Error InvalidateSize(const context::Context& ctx) override {
    return target_->InvalidateSize(ctx);
  }
  errors::Result<std::string> Name(const context::Context& ctx) override {
    return target_->Name(ctx);
  }
  // The upload returned here is the target's; calls on it bypass this wrapper.
  errors::Result<std::shared_ptr<VersionUpload>> NewVersion(const context::Context& ctx) override {
    return target_->NewVersion(ctx);
  }
  errors::Error SetArch(const context::Context& ctx, const std::string& arch) override {
    return target_->SetArch(ctx, arch);
  }
  errors::Error SetSize(const context::Context& ctx, int64_t size) override {
    return target_->SetSize(ctx, size);
  }
  errors::Result<std::vector<std::shared_ptr<Version>>> Versions(
      const context::Context& ctx) override {
    return target_->Versions(ctx);
  }
  // Forwarded like DeleteVersion; the wrapper adds no check of its own on the number.
  errors::Error RetireVersion(const context::Context& ctx, int64_t number) override {
    return target_->RetireVersion(ctx, number);
  }

 protected:
  const std::shared_ptr<VM>& target() const { return target_; }

 private:
  std::shared_ptr<VM> target_;
};

// Forwards each call on the template store. Get, Create and List return the target's VM objects
// unwrapped, so faults injected on a template need a VMWrapper around each result.
class VMBackendWrapper : public VMBackend {
 public:
  explicit VMBackendWrapper(std::shared_ptr<VMBackend> target) : target_(std::move(target)) {}
  std::string BaseName() const override { return target_->BaseName(); }
  errors::Result<std::shared_ptr<VM>> Create(const context::Context& ctx, const std::string& id,
                                             const std::string& arch) override {
    return target_->Create(ctx, id, arch);
  }
  errors::Error Delete(const context::Context& ctx, const std::string& id) override {
    return target_->Delete(ctx, id);
  }
  // DiskInfo and LastUpdated return plain values with no error channel, so an override can change
  // only the value.
  Capacity DiskInfo(const context::Context& ctx) override { return target_->DiskInfo(ctx); }
  errors::Result<std::shared_ptr<VM>> Get(const context::Context& ctx,
                                          const std::string& id) override {
    return target_->Get(ctx, id);
  }
  Time LastUpdated(const context::Context& ctx) override { return target_->LastUpdated(ctx); }
  errors::Result<std::vector<std::shared_ptr<VM>>> List(const context::Context& ctx) override {
    return target_->List(ctx);
  }
  // Takes a path under the store, made of several elements, not a single file name.
  errors::Result<std::unique_ptr<Stream>> OpenReader(const context::Context& ctx,
                                                     const std::string& path) override {
    return target_->OpenReader(ctx, path);
  }
  errors::Error Retire(const context::Context& ctx, const std::string& id) override {
    return target_->Retire(ctx, id);
  }
  errors::Result<std::vector<std::shared_ptr<Retired>>> ListRetired(
      const context::Context& ctx) override {
    return target_->ListRetired(ctx);
  }

 protected:
  const std::shared_ptr<VMBackend>& target() const { return target_; }

 private:
  std::shared_ptr<VMBackend> target_;
};

// Forwards the file operations of a shared store and the digest records kept beside each file.
class ImageBackendWrapper : public ImageBackend {
 public:
  explicit ImageBackendWrapper(std::shared_ptr<ImageBackend> target) : target_(std::move(target)) {}
  std::string BaseName() const override { return target_->BaseName(); }
  errors::Error Delete(const context::Context& ctx, const std::string& name) override {
    return target_->Delete(ctx, name);
  }
  // Const and without a context, matching the base interface; the target builds the path.
  std::string GetDownloadPath(const std::string& name) const override {
    return target_->GetDownloadPath(name);
  }
  errors::Result<std::unique_ptr<Writer>> OpenFileForWriting(const context::Context& ctx,
                                                             const std::string& name) override {
    return target_->OpenFileForWriting(ctx, name);
  }
  errors::Result<std::unique_ptr<Stream>> OpenReader(const context::Context& ctx,
                                                     const std::string& name) override {
    return target_->OpenReader(ctx, name);
  }
  errors::Error Rename(const context::Context& ctx, const std::string& old_name,
                       const std::string& new_name) override {
    return target_->Rename(ctx, old_name, new_name);
  }
  errors::Result<std::vector<std::string>> ListUploads(const context::Context& ctx) override {
    return target_->ListUploads(ctx);
  }
  // The three digest calls are forwarded separately, so a test can fail one digest call while file
  // reads and writes still work.
  errors::Result<Digest> GetDigest(const context::Context& ctx, const std::string& name) override {
    return target_->GetDigest(ctx, name);
  }
  errors::Error SetDigest(const context::Context& ctx, const std::string& name,
                          const Digest& digest) override {
    return target_->SetDigest(ctx, name, digest);
  }
  errors::Error DeleteDigest(const context::Context& ctx, const std::string& name) override {
    return target_->DeleteDigest(ctx, name);
  }

 protected:
  const std::shared_ptr<ImageBackend>& target() const { return target_; }

 private:
  std::shared_ptr<ImageBackend> target_;
};

}  // namespace storage
