// The recorded digests of stored files: a version's map for the digests route, and the digest of
// one file for downloads.
#include <map>

#include "klog/klog.h"
#include "platform/http/reader.h"
#include "platform/path/path.h"
#include "platform/strconv/strconv.h"
#include "registry/registry_logic/registry_logic.h"

namespace registry_logic {

namespace {

// The lines "NAME sha256:HEX" of a version's digests file; malformed lines are left out.
std::map<std::string, storage::Digest> parseDigests(const std::string& text) {
  std::map<std::string, storage::Digest> digests;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + start, end - start);
    start = end + 1;
    size_t space = line.rfind(' ');
    if (space == std::string_view::npos) continue;
    if (auto digest = storage::ParseDigest(line.substr(space + 1))) {
      digests[std::string(line.substr(0, space))] = *digest;
    }
  }
  return digests;
}

// The elements of a download path as the download resolves it: the store's name, then the
// cleaned path inside it.
std::vector<std::string> pathElements(const std::string& download_path) {
  const size_t slash = download_path.find('/');
  if (slash == std::string::npos) return {};
  std::vector<std::string> parts{download_path.substr(0, slash)};
  const std::string inner = path::Clean(std::string_view(download_path).substr(slash + 1));
  for (size_t start = 0; start <= inner.size();) {
    size_t end = inner.find('/', start);
    if (end == std::string::npos) end = inner.size();
    parts.push_back(inner.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

}  // namespace

errors::Result<std::map<std::string, storage::Digest>> RegistryLogic::readVersionDigests(
    const context::Context& ctx, const std::string& id, int64_t number) {
  auto stream = VMsBackend().Storage()->OpenReader(
      ctx, path::Join({id, std::to_string(number), storage::kDigestsFileName}));
  // A version pushed before digests were kept has none.
  if (!stream && errors::As<storage::NotFoundError>(stream.error())) {
    return std::map<std::string, storage::Digest>{};
  }
  if (!stream) return std::unexpected(stream.error());
  auto text = http::ReadAll(**stream);
  (*stream)->Close();
  if (!text) return std::unexpected(text.error());
  return parseDigests(*text);
}

errors::Result<std::map<std::string, std::string>> RegistryLogic::GetVersionDigests(
    const context::Context& ctx, const std::string& id, const std::string& tag, int64_t number) {
  auto version = GetVersion(ctx, id, tag, number);
  if (!version) return std::unexpected(version.error());
  auto recorded = readVersionDigests(ctx, id, version->Number);
  if (!recorded) return std::unexpected(recorded.error());
  // Shared files the version's record lacks (pushed before digests were kept) answer with their
  // store's record, which a scrub gives them.
  auto fill = [&](const std::vector<std::string>& names, const dao::ImageBackend& store) {
    for (const std::string& name : names) {
      if (recorded->contains(name)) continue;
      if (auto digest = store.Storage()->GetDigest(ctx, name)) (*recorded)[name] = *digest;
    }
  };
  fill(version->Images, ImageBackend());
  fill(version->StateFiles, SFBackend());
  std::map<std::string, std::string> answer;
  for (const auto& [name, digest] : *recorded) answer[name] = storage::DigestText(digest);
  return answer;
}

errors::Result<std::optional<storage::Digest>> RegistryLogic::FileDigest(
    const context::Context& ctx, const std::string& download_path) {
  std::vector<std::string> parts = pathElements(download_path);
  auto found = [](const errors::Result<storage::Digest>& digest)
      -> errors::Result<std::optional<storage::Digest>> {
    if (digest) return *digest;
    if (errors::As<storage::NotFoundError>(digest.error())) return std::nullopt;
    return std::unexpected(digest.error());
  };
  if (parts.size() == 2) {
    for (const dao::ImageBackend* store : {&ImageBackend(), &SFBackend()}) {
      if (parts[0] == store->Storage()->BaseName()) {
        return found(store->Storage()->GetDigest(ctx, parts[1]));
      }
    }
  }
  if (parts.size() == 4 && parts[0] == VMsBackend().Storage()->BaseName()) {
    auto number = strconv::Atoi(parts[2]);
    if (number.err) return std::nullopt;
    auto recorded = readVersionDigests(ctx, parts[1], number.value);
    if (!recorded) return std::unexpected(recorded.error());
    auto digest = recorded->find(parts[3]);
    if (digest == recorded->end()) return std::nullopt;
    return digest->second;
  }
  return std::nullopt;
}

}  // namespace registry_logic
