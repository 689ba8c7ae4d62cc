#include "registry/registry_logic/s3_version_builder.h"

#include "klog/klog.h"
#include "registry/registry_logic/internal.h"
#include "registry/registry_logic/registry_logic.h"

namespace registry_logic {

bool S3VersionBuilder::writeSharedFile(const context::Context& ctx, const UploadedFile& file,
                                       const dao::ImageBackend& store, storage::Writer* list,
                                       std::map<std::string, int64_t>& sizes) {
  const std::string& name = file.Filename;
  std::unique_lock<std::mutex> file_lock;
  if (!startSharedFile(ctx, name, store, list, sizes, file_lock)) return false;

  auto writer = store.Storage()->OpenFileForWriting(ctx, name);
  if (!writer) {
    klog::Error(writer.error().Message());
    return fail(writer.error());
  }
  auto copied = storage::Copy(ctx, **writer, *file.File);
  if (copied) {
    if (auto v = klog::V(1)) v.Infof("wrote %d bytes to %q", *copied, name);
  }
  errors::Error close_err = (*writer)->Close();
  if (close_err) klog::Errorf("failed to close writer for %s: %s", name, close_err);
  if (!copied || close_err) {
    errors::Error err = copied ? close_err : copied.error();
    klog::Error("failed to write to " + name + ": " + err.Message());
    return fail(err);
  }
  const bool image = store.Storage() == logic_.ImageBackend().Storage();
  (image ? imageFiles : stateFiles).push_back(name);
  if (*copied > 0) {
    if (auto v = klog::V(1)) v.Info("Finished writing " + name);
    return received(name, *copied, sizes);
  }
  // An empty part refers to a file the store already holds; the writer left it untouched.
  return receivedHeld(ctx, name, store, sizes);
}

void S3VersionBuilder::afterRollback(const context::Context& ctx) {
  if (imageFiles.empty() && stateFiles.empty()) return;
  // Deciding that no version lists a name and deleting it happen under the shared-files lock,
  // which a push also holds while it lists a name it is about to use.
  std::lock_guard shared(logic_.SharedFilesLock());
  auto referenced = logic_.getReferencedFiles(ctx, "");
  if (!referenced) {
    klog::Errorf("failed to find the files in use, keeping the files of vm %s: %s", vmId,
                 referenced.error());
    return;
  }
  auto cleanup = [&](const std::vector<std::string>& names, const std::set<std::string>& used,
                     const dao::ImageBackend& store, const char* kind) {
    for (const std::string& name : std::set<std::string>(names.begin(), names.end())) {
      if (used.contains(name)) continue;
      if (errors::Error err = store.Storage()->Delete(ctx, name)) {
        klog::Errorf("failed to cleanup %s file %q after failed upload: %s", kind, name, err);
      } else {
        klog::Infof("successfully cleaned up %s file %q after failed upload", kind, name);
      }
    }
  };
  cleanup(imageFiles, referenced->images, logic_.ImageBackend(), "image");
  cleanup(stateFiles, referenced->stateFiles, logic_.SFBackend(), "state");
}

}  // namespace registry_logic
