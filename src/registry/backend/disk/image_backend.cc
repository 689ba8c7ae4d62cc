/*
 * Implements a flat file store in one directory under the provider's base path, with a digest
 * record for each file in a subdirectory of it. Each method checks its names with
 * storage::CheckName, then calls the DiskProvider with paths joined onto dir. A digest record is
 * first written under the upload suffix and then renamed onto its name, so the name only ever
 * carries a whole record.
 */
#include "registry/backend/disk/image_backend.h"

#include <fcntl.h>

#include "klog/klog.h"
#include "platform/fmt/fmt.h"
#include "platform/path/path.h"
#include "registry/storage/errors.h"

namespace disk {

errors::Error ImageBackend::Delete(const context::Context& ctx, const std::string& name) {
  if (errors::Error err = storage::CheckName(name)) return err;
  errors::Error err = provider->DeleteFile(ctx, dir, name);
  // A file that is already gone still leads on to deleting its digest, so a repeated Delete
  // completes the removal.
  if (err && !IsNotExist(err)) return err;
  // The digest goes after the file: a file never stays without its record.
  return DeleteDigest(ctx, name);
}

std::string ImageBackend::digestDir() const { return path::Join({dir, storage::kDigestDirName}); }

errors::Result<storage::Digest> ImageBackend::GetDigest(const context::Context& ctx,
                                                        const std::string& name) {
  if (errors::Error err = storage::CheckName(name)) return std::unexpected(err);
  std::string record = path::Join({digestDir(), name});
  auto text = provider->ReadFile(ctx, record);
  if (!text) return std::unexpected(text.error());
  auto digest = storage::ParseDigest(*text);
  if (!digest) return std::unexpected(fmt::Errorf("malformed digest record %s", record));
  return *digest;
}

errors::Error ImageBackend::SetDigest(const context::Context& ctx, const std::string& name,
                                      const storage::Digest& digest) {
  if (errors::Error err = storage::CheckName(name)) return err;
  // The digest directory is made on the first SetDigest; CreateDir also makes dir when it is
  // missing.
  if (errors::Error err = provider->CreateDir(ctx, digestDir())) return err;
  const std::string tmp = name + std::string(storage::kUploadSuffix);
  auto file = provider->OpenFile(ctx, path::Join({digestDir(), tmp}), O_WRONLY | O_CREAT | O_TRUNC);
  if (!file) return file.error();
  const std::string line = storage::DigestText(digest) + "\n";
  errors::Error err = (*file)->Write(line.data(), line.size());
  // Close runs even after a failed write so that the descriptor is released; the write's error is
  // answered before the close's.
  errors::Error close_err = (*file)->Close();
  if (err || close_err) return err ? err : close_err;
  return provider->Rename(ctx, digestDir(), tmp, name);
}

errors::Error ImageBackend::DeleteDigest(const context::Context& ctx, const std::string& name) {
  if (errors::Error err = storage::CheckName(name)) return err;
  errors::Error err = provider->DeleteFile(ctx, digestDir(), name);
  return err && !IsNotExist(err) ? err : errors::Error();
}

// Only builds the base-relative path: the name is not checked and the disk is not touched.
std::string ImageBackend::GetDownloadPath(const std::string& name) const {
  return path::Join({dir, name});
}

errors::Result<std::unique_ptr<storage::Writer>> ImageBackend::OpenFileForWriting(
    const context::Context& ctx, const std::string& name) {
  if (errors::Error err = storage::CheckName(name)) return std::unexpected(err);
  if (auto v = klog::V(10)) v.Info("Opening file " + dir + " " + name);
  std::string path = path::Join({dir, name});
  // With O_APPEND every write lands at the end, so reopening a partial upload extends it rather
  // than overwriting it.
  constexpr int kFlags = O_RDWR | O_APPEND | O_CREAT;
  auto file = provider->OpenFile(ctx, path, kFlags);
  // On a path error, for example when dir does not exist yet, dir is created and the open is tried
  // once more; any other error is answered unchanged.
  if (!file && (errors::As<PathError>(file.error()) || IsNotExist(file.error()))) {
    if (auto v = klog::V(10)) v.Info("Got path error while trying to open " + dir + " " + name);
    if (errors::Error err = provider->CreateDir(ctx, dir)) return std::unexpected(err);
    if (auto v = klog::V(10)) v.Info("Created dir " + dir);
    file = provider->OpenFile(ctx, path, kFlags);
  }
  if (!file) return std::unexpected(file.error());
  return std::unique_ptr<storage::Writer>(std::move(*file));
}

errors::Result<std::unique_ptr<storage::Stream>> ImageBackend::OpenReader(
    const context::Context& ctx, const std::string& name) {
  if (errors::Error err = storage::CheckName(name)) return std::unexpected(err);
  auto file = provider->OpenReader(ctx, path::Join({dir, name}));
  if (!file) return std::unexpected(file.error());
  return std::unique_ptr<storage::Stream>(std::move(*file));
}

errors::Error ImageBackend::Rename(const context::Context& ctx, const std::string& old_name,
                                   const std::string& new_name) {
  if (errors::Error err = storage::CheckName(old_name)) return err;
  if (errors::Error err = storage::CheckName(new_name)) return err;
  // Only the file is renamed; its digest record stays under the old name.
  return provider->Rename(ctx, dir, old_name, new_name);
}

errors::Result<std::vector<std::string>> ImageBackend::ListUploads(const context::Context& ctx) {
  auto names = provider->ListFiles(ctx, dir, storage::kUploadSuffix);
  // A store nothing was written to yet has no directory.
  if (!names && IsNotExist(names.error())) return std::vector<std::string>{};
  return names;
}

errors::Result<std::shared_ptr<ImageBackend>> NewImageBackend(
    std::shared_ptr<DiskProvider> provider, const std::string& dir) {
  // CheckName's own error is replaced by this message, and no store is built for a dir that fails
  // the check.
  if (storage::CheckName(dir)) {
    return std::unexpected(
        fmt::Errorf("the store directory %q must be a single path element", dir));
  }
  return std::make_shared<ImageBackend>(dir, std::move(provider));
}

}  // namespace disk
