#include "registry/registry_logic/file_reader.h"

#include <string_view>
#include <vector>

#include "platform/fmt/fmt.h"
#include "registry/storage/errors.h"

namespace registry_logic {

namespace {

std::vector<std::string> split(std::string_view s, char sep) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    size_t end = s.find(sep, start);
    parts.emplace_back(s.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

// The shortest path equivalent to path by lexical processing: repeated separators and "."
// elements are dropped and ".." removes the element before it. "" cleans to ".".
std::string cleanPath(std::string_view path) {
  const bool rooted = !path.empty() && path.front() == '/';
  std::vector<std::string_view> kept;
  for (size_t start = 0; start <= path.size();) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view elem = path.substr(start, end - start);
    start = end + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      if (!kept.empty() && kept.back() != "..") {
        kept.pop_back();
      } else if (!rooted) {
        kept.push_back(elem);
      }
      continue;
    }
    kept.push_back(elem);
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) out += '/';
    out += kept[i];
  }
  return out.empty() ? "." : out;
}

}  // namespace

void FileReaderManager::Register(std::shared_ptr<FileStore> store) {
  std::string name = store->BaseName();
  std::lock_guard lock(mapLock);
  backends.insert_or_assign(std::move(name), std::move(store));
}

errors::Result<std::unique_ptr<storage::Stream>> FileReaderManager::OpenReader(
    const context::Context& ctx, const std::string& path) {
  std::vector<std::string> parts = split(path, '/');
  if (parts.size() < 2) return std::unexpected(fmt::Errorf("not enough paths in %v", parts));
  std::string inner;
  for (size_t i = 1; i < parts.size(); ++i) {
    if (i > 1) inner += '/';
    inner += parts[i];
  }
  inner = cleanPath(inner);
  if (inner == "." || inner == ".." || inner.starts_with("../") || inner.starts_with("/") ||
      inner.find('\0') != std::string::npos) {
    return std::unexpected(errors::Make<storage::NotFoundError>(
        fmt::Sprintf("path %q leaves store %s", inner, parts[0])));
  }
  std::shared_ptr<FileStore> store;
  {
    std::lock_guard lock(mapLock);
    auto it = backends.find(parts[0]);
    if (it == backends.end()) {
      return std::unexpected(fmt::Errorf("no such backend/store %s", parts[0]));
    }
    store = it->second;
  }
  return store->OpenReader(ctx, inner);
}

}  // namespace registry_logic
