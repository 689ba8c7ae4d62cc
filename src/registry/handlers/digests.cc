// The digests of one version's files, and its files with sizes and digests.
#include "platform/fmt/fmt.h"
#include "registry/handlers/params.h"
#include "registry/handlers/registry.h"
#include "registry/registry_logic/registry_logic.h"
#include "registry/response/response.h"

namespace handlers {
// Does the shared first half of both handlers below: no-store, id check, the "get_config"
// permission, version parsing and the version look-up, with the tag taken from tag_name or else
// tag. On every failure the answer has already been written (400, 403 or 500 from allowed, 404
// when no version matches), and the caller only has to return.
std::optional<Registry::VersionQuery> Registry::versionQuery(http::ResponseWriter& w,
                                                             http::Request& r) {
  SetNoStore(w);
  auto id = RequiredId(w, r);
  if (!id || !allowed(w, r, *id, "get_config")) return std::nullopt;
  auto number = ParseVersionNumber(r.FormValue("version"));
  if (!number) {
    response::ClientRequestError(w, http::StatusBadRequest, number.error().Message());
    return std::nullopt;
  }
  auto version = logic->GetVersion(r.Context(), *id, TagNameOrTag(r), *number);
  if (!version) {
    response::ClientRequestError(w, http::StatusNotFound, logic->ClientText(version.error()));
    return std::nullopt;
  }
  // Returns the number of the version that was found, not the parsed one, so a request with no
  // version (-1) reaches the digest and file reads with a concrete number.
  return VersionQuery{*id, version->Number};
}

void Registry::HandleVMDigests(http::ResponseWriter& w, http::Request& r) {
  auto query = versionQuery(w, r);
  if (!query) return;
  // The tag is passed empty and only the resolved number selects the version. A failure here comes
  // after the version was found, so it answers 500 rather than 404.
  auto digests = logic->GetVersionDigests(r.Context(), query->id, "", query->number);
  if (!digests) {
    response::InternalError(w, fmt::Errorf("failed to read the digests of vm %q version %d: %w",
                                           query->id, query->number, digests.error()));
    return;
  }
  response::Success(w, std::move(*digests));
}

void Registry::HandleVMFiles(http::ResponseWriter& w, http::Request& r) {
  auto query = versionQuery(w, r);
  if (!query) return;
  // Same shape as the digest read: empty tag, the resolved number, and 500 on failure.
  auto files = logic->GetVersionFiles(r.Context(), query->id, "", query->number);
  if (!files) {
    response::InternalError(w, fmt::Errorf("failed to list the files of vm %q version %d: %w",
                                           query->id, query->number, files.error()));
    return;
  }
  response::Success(w, std::move(*files));
}

}  // namespace handlers
