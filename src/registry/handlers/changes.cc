// The routes that change stored templates besides a push: template deletion, revert and the
// architecture change.
#include "klog/klog.h"
#include "platform/fmt/fmt.h"
#include "platform/http/body_limit.h"
#include "platform/json/decode.h"
#include "registry/handlers/error_tables.h"
#include "registry/handlers/params.h"
#include "registry/handlers/records.h"
#include "registry/handlers/registry.h"
#include "registry/registry_logic/registry_logic.h"
#include "registry/response/response.h"

namespace handlers {

namespace {

// Reads the JSON body of an architecture change.
errors::Result<ArchChangeRequest> DecodeArchChange(http::Request& r) {
  // The body is capped at response::kMaxJSONBody. Errors from the cap and from the JSON parse both
  // reach HandleArchChange, which picks the status with BodyErrorStatus.
  auto body = http::ReadAllLimited(r, response::kMaxJSONBody);
  if (!body) return std::unexpected(body.error());
  auto doc = json::Decode(*body);
  if (!doc) return std::unexpected(doc.error());
  // A failure to read either "id" or "arch" fails the whole decode; an empty string is checked
  // later.
  auto id = json::GetString(*doc, "id");
  if (!id) return std::unexpected(id.error());
  auto arch = json::GetString(*doc, "arch");
  if (!arch) return std::unexpected(arch.error());
  return ArchChangeRequest{.TemplateId = *id, .Arch = *arch};
}

}  // namespace

void Registry::HandleDelete(http::ResponseWriter& w, http::Request& r) {
  SetNoStore(w);
  klog::V(0).Info("starting delete");
  auto id = RequiredId(w, r);
  // On an empty result the handler returns without writing a response of its own.
  if (!id) return;
  handleDeleteSingleTemplate(w, r, *id);
}

void Registry::handleDeleteSingleTemplate(http::ResponseWriter& w, http::Request& r,
                                          const std::string& id) {
  // Deletion needs the same "delete_revert" permission as a revert, and it is checked before
  // anything is deleted.
  if (!allowed(w, r, id, "delete_revert")) return;
  if (errors::Error err = logic->DeleteVmAndFiles(r.Context(), id)) {
    // kDeleteErrors chooses the status and text from the kind of error the deletion returned.
    kDeleteErrors.Write(w, err);
    return;
  }
  klog::V(0).Info("delete finished successfully");
  response::Success(w, nullptr);
}

void Registry::HandleRevert(http::ResponseWriter& w, http::Request& r) {
  SetNoStore(w);
  klog::V(0).Info("starting revert");
  auto id = RequiredId(w, r);
  // allowed is called only once an id was found, thanks to the short-circuit.
  if (!id || !allowed(w, r, *id, "delete_revert")) return;
  const context::Context& ctx = r.Context();

  // The cache is invalidated before the lookup and the upload check that follow.
  logic->InvalidateCache();
  auto vm = lookUpVm(w, r, *id);
  if (!vm) return;
  // An upload counts as in progress when judged against the logic's upload heartbeat. An error in
  // that check answers 500.
  auto uploading = logic->HasVersionUploadInProgress(ctx, *id, logic->UploadHeartbeat());
  if (!uploading) {
    response::InternalError(w, fmt::Errorf("failed to check if VM %q has upload in progress: %w",
                                           *id, uploading.error()));
    return;
  }
  // A revert during an upload answers 429, so the version is not deleted while the upload runs.
  if (*uploading) {
    response::ClientRequestError(w, http::StatusTooManyRequests,
                                 fmt::Sprintf("version upload in progress for vm %s", *id));
    return;
  }

  std::string tag = TagNameOrTag(r);
  // The version comes from the "version" form value. On failure the response quotes the parse
  // error's message, not the raw value.
  auto number = ParseVersionNumber(r.FormValue("version"));
  if (!number) {
    response::ClientRequestError(
        w, http::StatusBadRequest,
        fmt::Sprintf("failed to parse version number %q", number.error().Message()));
    return;
  }
  klog::Info("Reverting " + *id + " tag: " + tag + " version: " + std::to_string(*number));

  if (errors::Error err = logic->DeleteVersion(ctx, *id, tag, *number)) {
    klog::Error(err.Message());
    // kRevertErrors maps the error to its status, with the wrapped message as the fallback answer.
    kRevertErrors.Write(
        w, err,
        fmt::Errorf("failed to delete version for VM id %q, tag %q, version \"%d\": %w", *id, tag,
                    *number, err));
    return;
  }
  klog::V(0).Info("delete finished successfully");
  response::Success(w, nullptr);
}

void Registry::HandleArchChange(http::ResponseWriter& w, http::Request& r) {
  klog::Info("handling arch change api");
  auto req = DecodeArchChange(r);
  // The order is decode, arch present, arch valid, then permission, so a malformed body is
  // answered before the permission check.
  if (!req) {
    response::ClientRequestError(w, http::BodyErrorStatus(req.error()),
                                 response::MsgFailedToParseJson(req.error()));
    return;
  }
  if (req->Arch.empty()) {
    response::ClientRequestError(w, http::StatusBadRequest,
                                 response::MsgMissingRequiredArgument("arch"));
    return;
  }
  // ValidArch checks the lowered value, and that lowered value is what is stored and shown in
  // messages.
  std::string arch = LowerArch(req->Arch);
  if (!ValidArch(arch)) {
    response::ClientRequestError(
        w, http::StatusBadRequest,
        fmt::Sprintf("arch %s is invalid. valid options are: %s", arch, ValidArchitectures()));
    return;
  }
  // Permission "set_arch" is checked on the template id taken from the body.
  if (!allowed(w, r, req->TemplateId, "set_arch")) return;
  if (errors::Error err = logic->ChangeTemplateArch(r.Context(), req->TemplateId, arch)) {
    klog::Errorf("failed changing template %s arch to %s: %s", req->TemplateId, arch, err);
    kArchChangeErrors.Write(
        w, err,
        fmt::Errorf("failed to change template %q arch to %q: %w", req->TemplateId, arch, err));
    return;
  }
  response::Success(w, nullptr);
}

}  // namespace handlers
