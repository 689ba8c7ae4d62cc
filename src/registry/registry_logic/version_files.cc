// The files of one version with their sizes and digests, for the console's template page.
#include <set>

#include "platform/path/path.h"
#include "registry/registry_logic/registry_logic.h"

namespace registry_logic {
namespace {

// Both the store's not-found error and the registry's count as a missing file.
bool missing(const errors::Error& err) {
  return errors::As<storage::NotFoundError>(err) || errors::As<FileNotFoundError>(err);
}

}  // namespace

// Lists a version's files in page order: config, NVRAM, the other files in the digests record,
// images, then state files. Each entry gets its recorded digest when there is one, and its size
// and download path when it can be opened. A missing NVRAM file is dropped; any other missing file
// stays listed without size or path. Every other error fails the whole call.
errors::Result<std::vector<VersionFile>> RegistryLogic::GetVersionFiles(const context::Context& ctx,
                                                                        const std::string& id,
                                                                        const std::string& tag,
                                                                        int64_t number) {
  auto version = GetVersion(ctx, id, tag, number);
  if (!version) return std::unexpected(version.error());
  // Digests are read by the number of the selected version, so tag and number are resolved once,
  // by GetVersion.
  auto digests = GetVersionDigests(ctx, id, "", version->Number);
  if (!digests) return std::unexpected(digests.error());

  // (kind, object type, name) in the order the page shows them.
  struct Named {
    const char* kind;
    const char* object_type;
    std::string name;
  };
  std::vector<Named> named;
  if (!version->ConfigFile.empty()) named.push_back({"config", "vm_file", version->ConfigFile});
  if (!version->NvRamFile.empty()) named.push_back({"nvram", "vm_file", version->NvRamFile});
  // These names are excluded from the vm_file entries, so that no file is listed twice.
  std::set<std::string> listed{version->ConfigFile, version->NvRamFile};
  listed.insert(version->Images.begin(), version->Images.end());
  listed.insert(version->StateFiles.begin(), version->StateFiles.end());
  for (const auto& [name, digest] : *digests) {
    if (!listed.contains(name)) named.push_back({"vm_file", "vm_file", name});
  }
  for (const std::string& name : version->Images) named.push_back({"image", "image_file", name});
  for (const std::string& name : version->StateFiles) {
    named.push_back({"state_file", "state_file", name});
  }

  std::vector<VersionFile> files;
  for (const Named& file : named) {
    VersionFile entry;
    entry.Name = file.name;
    entry.Kind = file.kind;
    if (auto digest = digests->find(file.name); digest != digests->end()) {
      entry.Digest = digest->second;
    }
    auto store_path = GetDownloadPath(ctx, file.object_type, file.name, id, version->Number);
    // A failed path lookup goes through the same check as a failed open; an empty name gives
    // FileNotFoundError and counts as missing.
    auto stream = store_path ? FileReader().OpenReader(ctx, *store_path)
                             : std::unexpected(store_path.error());
    if (!stream && !missing(stream.error())) return std::unexpected(stream.error());
    if (!stream && entry.Kind == "nvram") continue;  // a version without an NVRAM file
    if (stream) {
      // Seeking to the end gives the size without reading; the stream is closed before the result
      // is checked.
      auto size = (*stream)->Seek(0, storage::Whence::kEnd);
      (*stream)->Close();
      if (!size) return std::unexpected(size.error());
      entry.Size = *size;
      entry.Path = path::Join({"/download", *store_path});
    }
    files.push_back(std::move(entry));
  }
  return files;
}

}  // namespace registry_logic
