#include "registry/registry_logic/s3_version_builder.h"

#include "klog/klog.h"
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
  auto copied = storage::CopyDigest(ctx, **writer, *file.File);
  if (!copied) {
    // The part broke off before its end, or a piece of it did not go up: the writer is given up
    // unclosed, which aborts its upload, so the object under name stays as it was.
    writer->reset();
    klog::Error("failed to write to " + name + ": " + copied.error().Message());
    return fail(copied.error());
  }
  if (auto v = klog::V(1)) v.Infof("wrote %d bytes to %q", copied->bytes, name);
  if (copied->bytes > 0 && !verified(file, copied->digest)) {
    writer->reset();  // likewise: bytes that are not the announced ones never become the object
    return false;
  }
  if (copied->bytes > 0) {
    // Closing makes the object; an older object's record goes first, so that a process that
    // stops before the new record is written leaves none (a scrub records it again) rather
    // than one that does not match.
    if (errors::Error err = store.Storage()->DeleteDigest(ctx, name)) {
      writer->reset();
      klog::Errorf("failed to remove the digest record of %s: %s", name, err);
      return fail(err);
    }
  }
  errors::Error close_err = (*writer)->Close();
  // A failed Close may still have finished the object (its answer lost on the way back).
  if (copied->bytes > 0) wrote(store, name);
  if (close_err) {
    klog::Errorf("failed to close writer for %s: %s", name, close_err);
    klog::Error("failed to write to " + name + ": " + close_err.Message());
    return fail(close_err);
  }
  if (copied->bytes > 0) {
    if (!recordDigest(ctx, store, name, copied->digest)) return false;
    if (auto v = klog::V(1)) v.Info("Finished writing " + name);
    return received(name, copied->bytes, sizes);
  }
  // An empty part refers to a file the store already holds; the writer left it untouched.
  return receivedHeld(ctx, file, store, sizes);
}

}  // namespace registry_logic
