// Pull: the description of one version with the download path of each of its files.
#include "klog/klog.h"
#include "platform/fmt/fmt.h"
#include "platform/path/path.h"
#include "registry/handlers/params.h"
#include "registry/handlers/records.h"
#include "registry/handlers/registry.h"
#include "registry/registry_logic/registry_logic.h"
#include "registry/response/response.h"

namespace handlers {

namespace {

// "/download" and the store path, joined and cleaned.
std::string DownloadPath(const std::string& store_path) {
  // For example, the store path "vm/1/config.json" gives "/download/vm/1/config.json"; a store
  // path with a leading slash does not double it.
  return path::Join({"/download", store_path});
}

// Both the storage-level and the logic-level not-found errors count. It is used only for the nvram
// file, whose absence is logged rather than failing the pull.
bool IsNotFound(const errors::Error& err) {
  return errors::As<storage::NotFoundError>(err) ||
         errors::As<registry_logic::FileNotFoundError>(err);
}

}  // namespace

// Each step that fails writes its own answer and returns. Bad arguments answer 400, a denied pull
// 403, an unknown version 404, and any failed download-path look-up 500, except a missing nvram
// file. The config file is required. Images and state files are resolved one by one, and the first
// failure stops the whole answer.
void Registry::HandlePullVm(http::ResponseWriter& w, http::Request& r) {
  SetNoStore(w);
  auto id = RequiredId(w, r);
  if (!id) return;
  // Only "tag_name" is read here; unlike TagNameOrTag, a "tag" parameter is ignored by pull.
  std::string tag = r.FormValue("tag_name");
  auto number = ParseVersionNumber(r.FormValue("version"));
  if (!number) {
    response::ClientRequestError(w, http::StatusBadRequest, number.error().Message());
    return;
  }
  klog::V(2).Infof("HandlePullVm: pull request from IP %q for vm %q, tag %q, version %d",
                   r.RemoteAddr, *id, tag, *number);
  // Permission is checked after the id, the version number and the log line, so a malformed
  // request answers 400 even without access.
  if (!allowed(w, r, *id, "pull")) return;

  const context::Context& ctx = r.Context();
  auto version = logic->GetVersion(ctx, *id, tag, *number);
  if (!version) {
    response::ClientRequestError(w, http::StatusNotFound, logic->ClientText(version.error()));
    return;
  }
  VersionResponse answer;
  answer.Number = version->Number;
  answer.Tag = version->Tag;

  auto config = logic->GetDownloadPath(ctx, "vm_file", version->ConfigFile, *id, version->Number);
  if (!config) {
    response::InternalError(
        w,
        fmt::Errorf("failed to get download path for config file %q, VM id %q, version \"%d\": %w",
                    version->ConfigFile, *id, version->Number, config.error()));
    return;
  }
  answer.ConfigFile = DownloadPath(*config);

  auto nvram = logic->GetDownloadPath(ctx, "vm_file", version->NvRamFile, *id, version->Number);
  // A missing nvram file leaves NvRamFile unset in the answer; any other error fails the pull.
  if (nvram) {
    answer.NvRamFile = DownloadPath(*nvram);
  } else if (IsNotFound(nvram.error())) {
    klog::Warningf("nvram file %q not found for vmId %q and version %d", version->NvRamFile, *id,
                   version->Number);
  } else {
    response::InternalError(
        w, fmt::Errorf(
               "failed to get download path for nvram file %q, VM id %q and version \"%d\": %w",
               version->NvRamFile, *id, version->Number, nvram.error()));
    return;
  }

  for (const std::string& image : version->Images) {
    // Images and state files are looked up with no template id and version -1, unlike the config
    // and nvram files, which use the template and the found version.
    auto path = logic->GetDownloadPath(ctx, "image_file", image, "", -1);
    if (!path) {
      response::InternalError(
          w, fmt::Errorf("failed to get download path for image file %q: %w", image, path.error()));
      return;
    }
    // The key is the name as the version lists it, so a name listed twice keeps a single entry.
    answer.Images[image] = DownloadPath(*path);
  }
  for (const std::string& state_file : version->StateFiles) {
    auto path = logic->GetDownloadPath(ctx, "state_file", state_file, "", -1);
    if (!path) {
      response::InternalError(w, fmt::Errorf("failed to get download path for state file %q: %w",
                                             state_file, path.error()));
      return;
    }
    answer.StateFiles[state_file] = DownloadPath(*path);
  }

  // The pull is recorded on the version just described, whichever rule selected it. A failure
  // to record it does not withhold the description from the client.
  if (errors::Error err = logic->TouchLastPull(ctx, *id, "", version->Number)) {
    klog::Errorf("failed to update last pull time for vm %q: %s", *id, err);
  }
  response::Success(w, answer);
}

}  // namespace handlers
