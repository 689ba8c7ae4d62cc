// The digests of one version's files.
#include "platform/fmt/fmt.h"
#include "registry/handlers/params.h"
#include "registry/handlers/registry.h"
#include "registry/registry_logic/registry_logic.h"
#include "registry/response/response.h"

namespace handlers {

void Registry::HandleVMDigests(http::ResponseWriter& w, http::Request& r) {
  SetNoStore(w);
  auto id = RequiredId(w, r);
  if (!id || !allowed(w, r, *id, "get_config")) return;
  auto number = ParseVersionNumber(r.FormValue("version"));
  if (!number) {
    response::ClientRequestError(w, http::StatusBadRequest, number.error().Message());
    return;
  }
  const context::Context& ctx = r.Context();
  auto version = logic->GetVersion(ctx, *id, TagNameOrTag(r), *number);
  if (!version) {
    response::ClientRequestError(w, http::StatusNotFound, logic->ClientText(version.error()));
    return;
  }
  auto digests = logic->GetVersionDigests(ctx, *id, "", version->Number);
  if (!digests) {
    response::InternalError(w, fmt::Errorf("failed to read the digests of vm %q version %d: %w",
                                           *id, version->Number, digests.error()));
    return;
  }
  response::Success(w, std::move(*digests));
}

}  // namespace handlers
