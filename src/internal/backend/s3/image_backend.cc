/*
 * Maps a flat file store onto the keys DIR/NAME in one bucket, with an optional digest record for
 * each file under DIR/<digest dir>/NAME. Every entry point first checks its name with
 * storage::CheckName. Writes go through BlobWriter and reads through a ranged BlobReader. Digest
 * records are read and written whole through Bucket, without a cache.
 */
#include "internal/backend/s3/image_backend.h"

#include "internal/backend/s3/blob_reader.h"
#include "internal/backend/s3/blob_writer.h"
#include "internal/backend/s3/objects.h"
#include "platform/fmt/fmt.h"
#include "registry/storage/names.h"

namespace internal::backend::s3 {

errors::Error ImageBackend::Delete(const context::Context& ctx, const std::string& name) {
  if (errors::Error err = storage::CheckName(name)) return err;
  // The object is deleted first; if that fails, the digest record stays.
  if (errors::Error err = client->DeleteObject(ctx, bucket, dir + "/" + name)) return err;
  return DeleteDigest(ctx, name);
}

std::string ImageBackend::digestKey(const std::string& name) const {
  return dir + "/" + std::string(storage::kDigestDirName) + "/" + name;
}

errors::Result<storage::Digest> ImageBackend::GetDigest(const context::Context& ctx,
                                                        const std::string& name) {
  if (errors::Error err = storage::CheckName(name)) return std::unexpected(err);
  // With nullptr, digest records bypass the object cache, so each read asks the store.
  auto text = Bucket{client, bucket, nullptr}.Read(ctx, digestKey(name));
  if (!text) return std::unexpected(text.error());
  auto digest = storage::ParseDigest(*text);
  // An unparsable record is reported with its key rather than as a missing one.
  if (!digest) return std::unexpected(fmt::Errorf("malformed digest record %s", digestKey(name)));
  return *digest;
}

errors::Error ImageBackend::SetDigest(const context::Context& ctx, const std::string& name,
                                      const storage::Digest& digest) {
  if (errors::Error err = storage::CheckName(name)) return err;
  // Stored as the digest text followed by a newline.
  return Bucket{client, bucket, nullptr}.Write(ctx, digestKey(name),
                                               storage::DigestText(digest) + "\n");
}

errors::Error ImageBackend::DeleteDigest(const context::Context& ctx, const std::string& name) {
  if (errors::Error err = storage::CheckName(name)) return err;
  return client->DeleteObject(ctx, bucket, digestKey(name));
}

errors::Result<std::unique_ptr<storage::Writer>> ImageBackend::OpenFileForWriting(
    const context::Context& ctx, const std::string& name) {
  if (errors::Error err = storage::CheckName(name)) return std::unexpected(err);
  // With SaveEmptyFiles false, an empty write leaves an existing file in place and Close only
  // waits for it to exist. Cache and ExistenceWait keep their defaults.
  WriterConfig conf{client, bucket, dir + "/" + name, uploader.PartSizeBytes, uploader.Concurrency,
                    false};
  return std::make_unique<BlobWriter>(ctx, std::move(conf));
}

errors::Result<std::unique_ptr<storage::Stream>> ImageBackend::OpenReader(
    const context::Context& ctx, const std::string& name) {
  if (errors::Error err = storage::CheckName(name)) return std::unexpected(err);
  // The reader fetches DIR/NAME in ranges of the downloader's BufferSize.
  auto reader = NewBlobReader(ctx, {client, bucket, dir + "/" + name, downloader.BufferSize});
  if (!reader) return std::unexpected(reader.error());
  return std::unique_ptr<storage::Stream>(std::move(*reader));
}

errors::Error ImageBackend::Rename(const context::Context&, const std::string& old_name,
                                   const std::string& new_name) {
  if (errors::Error err = storage::CheckName(old_name)) return err;
  if (errors::Error err = storage::CheckName(new_name)) return err;
  return errors::New("not implemented");
}

errors::Result<std::vector<std::string>> ImageBackend::ListUploads(const context::Context& ctx) {
  const std::string prefix = dir + "/";
  auto listed = client->ListAll(ctx, bucket, prefix);
  if (!listed)
    return std::unexpected(fmt::Errorf("failed to list bucket %q: %w", bucket, listed.error()));
  std::vector<std::string> names;
  for (const auto& o : *listed) {
    // Strips the "DIR/" prefix so the remainder is the file name.
    std::string name = o.Key.substr(prefix.size());
    // Only direct children count. Digest records under the digest subdirectory contain a slash and
    // are skipped.
    if (name.find('/') == std::string::npos && name.ends_with(storage::kUploadSuffix)) {
      names.push_back(name);
    }
  }
  return names;
}

}  // namespace internal::backend::s3
