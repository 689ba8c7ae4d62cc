/*
 * Pull asks the registry for a version's description and builds one Download per file it names. It
 * then removes files that the version does not list from images/ and state_files/, and hands only
 * the files not already present to DownloadAll. Digests from the registry, when it gives them,
 * decide presence and go along as want_sha256. Without them, images and state files are judged by
 * size against a HEAD request, and the version's top-level files are always fetched.
 */
#include "client/pull.h"

#include <filesystem>
#include <map>

#include "client/digest.h"
#include "client/status.h"
#include "platform/fmt/fmt.h"
#include "platform/http/url.h"
#include "platform/strconv/strconv.h"

namespace client {
namespace fs = std::filesystem;
namespace {

struct Wanted {
  Download download;
  // True for images and state files, the only ones AlreadyPresent may accept by size.
  bool shared_by_name = false;
};

// The latest committed version of a template.
errors::Result<int64_t> LatestVersion(const context::Context& ctx, Api& api,
                                      const std::string& id) {
  auto vm = api.Call(ctx, "GET", "/registry/vm?id=" + http::QueryEscape(id));
  if (!vm) return std::unexpected(vm.error());
  if (!vm->is_object() || !(*vm)["versions"].is_array() || (*vm)["versions"].empty()) {
    return std::unexpected(fmt::Errorf("template %s has no versions", id));
  }
  // The last entry of versions is taken; an entry without a number gives 0.
  return (*vm)["versions"].back().value("number", int64_t{0});
}

// The version's digests by file name, when the registry records them.
std::map<std::string, std::string> Digests(const context::Context& ctx, Api& api,
                                           const std::string& id, int64_t number) {
  std::map<std::string, std::string> out;
  auto answer = api.Call(
      ctx, "GET",
      fmt::Sprintf("/registry/vm/digests?id=%s&version=%d", http::QueryEscape(id), number));
  // Any failure yields an empty map, which Pull reads as the digests being unknown; values that
  // ParseStoredDigest rejects are skipped.
  if (!answer || !answer->is_object()) return out;
  for (const auto& [name, value] : answer->items()) {
    if (!value.is_string()) continue;
    if (auto hex = ParseStoredDigest(value.get<std::string>())) out[name] = *hex;
  }
  return out;
}

errors::Result<int64_t> RemoteSize(const context::Context& ctx, Api& api, const std::string& url) {
  auto req = http::NewClientRequest(ctx, "HEAD", url);
  if (!req) return std::unexpected(req.error());
  auto resp = api.Send(*req);
  if (!resp) return std::unexpected(resp.error());
  // Any status other than 200 is a ServerError; a missing or unparsable Content-Length fails
  // through ParseInt's error.
  if (resp->StatusCode != 200)
    return std::unexpected(errors::Make<ServerError>(resp->StatusCode, resp->Status));
  auto size = strconv::ParseInt(resp->Header.Get("Content-Length"), 10, 64);
  if (size.err) return std::unexpected(size.err);
  return size.value;
}

// Removes from sub the files that the version does not list (and .part files of them).
errors::Error RemoveUnlisted(const fs::path& sub, const std::map<std::string, bool>& listed,
                             std::vector<std::string>& removed) {
  std::error_code ec;
  // A missing directory is nothing to clean.
  if (!fs::is_directory(sub, ec)) return {};
  for (fs::directory_iterator it(sub, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    // "x.part" is kept while x is listed, so a partial download of a listed file survives; entries
    // that are not regular files are never removed.
    std::string base = name.ends_with(".part") ? name.substr(0, name.size() - 5) : name;
    if (listed.contains(base) || !it->is_regular_file()) continue;
    fs::remove(it->path(), ec);
    // The first failed removal stops the cleaning and is reported with the directory.
    if (ec) break;
    removed.push_back(sub.filename().string() + "/" + name);
  }
  if (ec) return fmt::Errorf("clean %s: %s", sub.string(), ec.message());
  return {};
}

}  // namespace

errors::Result<bool> AlreadyPresent(const context::Context& ctx, const std::string& path,
                                    const std::string& want_sha256, bool shared_by_name,
                                    const std::function<errors::Result<int64_t>()>& remote_size) {
  std::error_code ec;
  // A missing path, or one that is not a regular file, is not present, and that is not an error.
  if (!fs::is_regular_file(path, ec)) return false;
  // A known digest alone decides, by hashing the whole file; remote_size is called only for files
  // shared by name without a digest, so only those cost a HEAD request.
  if (!want_sha256.empty()) {
    auto got = FileSha256(ctx, path);
    if (!got) return std::unexpected(got.error());
    return *got == want_sha256;
  }
  if (!shared_by_name) return false;
  auto size = remote_size();
  if (!size) return std::unexpected(size.error());
  // A failure to read the local size counts as not present.
  return *size == static_cast<int64_t>(fs::file_size(path, ec)) && !ec;
}

errors::Result<PullResult> Pull(const context::Context& ctx, Api& api, const PullOptions& options,
                                Progress& progress) {
  PullResult result;
  int64_t version = options.version;
  // A tag alone lets the registry pick the version; with neither tag nor version, the latest
  // number is looked up first.
  if (version < 0 && options.tag.empty()) {
    auto latest = LatestVersion(ctx, api, options.id);
    if (!latest) return std::unexpected(latest.error());
    version = *latest;
  }
  std::string query = "/registry/pull?id=" + http::QueryEscape(options.id);
  if (!options.tag.empty()) query += "&tag_name=" + http::QueryEscape(options.tag);
  if (version >= 0) query += fmt::Sprintf("&version=%d", version);
  auto desc = api.Call(ctx, "GET", query);
  if (!desc) return std::unexpected(desc.error());
  if (!desc->is_object())
    return std::unexpected(fmt::Errorf("pull of %s: empty description", options.id));
  result.number = desc->value("number", int64_t{0});
  result.tag = desc->value("tag", std::string());
  // A version without the asked-for tag is reported as 404.
  if (!options.tag.empty() && result.tag != options.tag) {
    return std::unexpected(errors::Make<ServerError>(
        404, "no version of " + options.id + " is tagged " + options.tag));
  }
  // Digests are asked for by the number the description gave, not the one requested.
  auto digests = Digests(ctx, api, options.id, result.number);
  result.digests_known = !digests.empty();

  fs::path dir(options.dir);
  std::vector<Wanted> wanted;
  // The display name is the URL's file name, prefixed with "images/" or "state_files/" when the
  // file sits below dir. The URL is the registry's base URL plus url_path. The digest is looked up
  // by file name alone, with "" when it is unknown.
  auto want = [&](const std::string& url_path, const fs::path& local, bool shared) {
    std::string name = fs::path(url_path).filename().string();
    auto it = digests.find(name);
    wanted.push_back(
        {{(local.parent_path() == dir ? "" : local.parent_path().filename().string() + "/") + name,
          api.settings().url + url_path, local.string(), it == digests.end() ? "" : it->second},
         shared});
  };
  for (const char* key : {"config_file", "nvram"}) {
    std::string p = desc->value(key, std::string());
    // These land at the top of dir under the URL's file name and are never judged by size.
    if (!p.empty()) want(p, dir / fs::path(p).filename(), false);
  }
  // Index 0 holds images and index 1 holds state files; the keys are the description's local
  // names, which RemoveUnlisted compares against.
  std::map<std::string, bool> listed[2];
  for (int i = 0; i < 2; ++i) {
    const char* key = i == 0 ? "images" : "state_files";
    if (!desc->contains(key) || !(*desc)[key].is_object()) continue;
    for (const auto& [name, path] : (*desc)[key].items()) {
      want(path.get<std::string>(), dir / key / name, true);
      listed[i][name] = true;
    }
  }
  std::error_code ec;
  // Both directories are made before cleaning and downloading, even when the version lists nothing
  // for them.
  for (const char* sub : {"images", "state_files"}) {
    fs::create_directories(dir / sub, ec);
    if (ec)
      return std::unexpected(fmt::Errorf("create %s: %s", (dir / sub).string(), ec.message()));
  }
  for (int i = 0; i < 2; ++i) {
    if (auto err =
            RemoveUnlisted(dir / (i == 0 ? "images" : "state_files"), listed[i], result.removed)) {
      return std::unexpected(err);
    }
  }

  std::vector<Download> downloads;
  for (const Wanted& w : wanted) {
    // A presence check that fails aborts the whole pull before anything is downloaded.
    auto present = AlreadyPresent(ctx, w.download.path, w.download.want_sha256, w.shared_by_name,
                                  [&] { return RemoteSize(ctx, api, w.download.url); });
    if (!present) return std::unexpected(present.error());
    if (*present) {
      result.skipped.push_back(w.download.name);
      // A file that is present shows as finished with an unknown size.
      progress.Finish(progress.Add(w.download.name, -1), "already present");
    } else {
      result.downloaded.push_back(w.download.name);
      downloads.push_back(w.download);
    }
  }
  DownloadOptions dl{options.parallel, options.retries, options.max_rate, api.settings()};
  // Only the files found missing or different reach DownloadAll.
  auto stats = DownloadAll(ctx, downloads, dl, progress);
  if (!stats) return std::unexpected(stats.error());
  result.stats = *stats;
  return result;
}

}  // namespace client
