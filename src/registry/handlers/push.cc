// The push protocol: the check request, which tells the client which image and state files the
// stores hold, and the upload, which streams the version's parts into a version builder.
#include <algorithm>

#include "klog/klog.h"
#include "platform/fmt/fmt.h"
#include "platform/http/multipart.h"
#include "platform/http/multipart_form.h"
#include "platform/strings/strings.h"
#include "registry/handlers/error_tables.h"
#include "registry/handlers/params.h"
#include "registry/handlers/records.h"
#include "registry/handlers/registry.h"
#include "registry/http_common/content_digest.h"
#include "registry/http_common/part_name.h"
#include "registry/registry_logic/registry_logic.h"
#include "registry/registry_logic/version_builder.h"
#include "registry/response/response.h"
#include "registry/storage/errors.h"

namespace handlers {

namespace {

// A map as the log shows it: map[a.img:true b.img:false].
std::string MapText(const std::map<std::string, bool>& m) {
  std::string out = "map[";
  for (const auto& [name, held] : m) {
    out += (out.size() > 4 ? " " : "") + name + (held ? ":true" : ":false");
  }
  return out + "]";
}

// The existing template as a push sees it, or null for a new one; answers 500 and sets failed
// on an error.
std::shared_ptr<const registry_logic::PushTarget> ExistingVm(registry_logic::RegistryLogic& logic,
                                                             http::ResponseWriter& w,
                                                             const context::Context& ctx,
                                                             const std::string& id, bool& failed) {
  auto target = logic.GetPushTarget(ctx, id);
  if (target) return *target;
  response::InternalError(w, target.error());
  failed = true;
  return nullptr;
}

// Answers 503 for a push that the replicas sharing the store could not coordinate; true then.
bool CoordinationUnavailable(http::ResponseWriter& w, const errors::Error& err) {
  const auto* unavailable = errors::As<registry_logic::CoordinationUnavailableError>(err);
  if (unavailable == nullptr) return false;
  response::ClientRequestError(w, http::StatusServiceUnavailable, unavailable->Message());
  return true;
}

}  // namespace

void Registry::HandleHeadPushVm(http::ResponseWriter& w, http::Request& r) {
  SetNoStore(w);
  klog::V(0).Info("starting head request");
  auto id = RequiredId(w, r);
  if (!id) return;
  klog::V(0).Info("starting upload for " + *id);
  // The record and the in-progress check read the template once.
  const context::Context ctx = registry_logic::WithSharedLookups(r.Context());

  klog::V(2).Info("parsing multipart upload form");
  auto form = http::ParseMultipartFormInMemory(r, kHeadFormMemory, kHeadFormFileBytes);
  if (!form && errors::Is(form.error(), http::ErrMessageTooLarge)) {
    response::ClientRequestError(w, http::StatusBadRequest,
                                 fmt::Sprintf("failed to parse multipart data: %s", form.error()));
    return;
  }
  if (!form) {
    response::InternalError(w, fmt::Errorf("failed to parse multipart data: %w", form.error()));
    return;
  }
  std::string tag;
  std::vector<std::string> images;
  std::vector<std::string> state_files;
  for (const auto& [field, files] : (*form)->File) {
    for (const auto& file : files) {
      if (field == "tag") {
        auto content = file->Open();
        if (!content) continue;
        auto text = http::ReadAll(**content);
        if (!text) {
          response::InternalError(
              w, fmt::Errorf("failed to read tag file for vmId %s: %w", *id, text.error()));
          return;
        }
        tag = *text;
      } else if (field == "image_files") {
        images.push_back(file->Filename);
      } else if (field == "state_files") {
        state_files.push_back(file->Filename);
      }
    }
  }
  klog::Info("Head push VM " + *id + " images: " + strings::Join(images, ", ") +
             " state files: " + strings::Join(state_files, ", "));

  // The check answers from what the store holds now.
  logic->InvalidateCache();
  bool failed = false;
  auto vm = ExistingVm(*logic, w, ctx, *id, failed);
  if (failed || (vm && !allowed(w, r, *id, "push_tag"))) return;

  auto answer = logic->CheckVersionCreationRequest(ctx, vm.get(), tag, state_files, images,
                                                   logic->UploadHeartbeat());
  if (!answer) {
    const errors::Error& err = answer.error();
    kPushCheckErrors.Write(
        w, err,
        fmt::Errorf("failed to check version creation request for VM id %q, versionTag %q, "
                    "stateFilesHeaders %+v, imageFilesHeaders %+v: %w",
                    *id, tag, state_files, images, err));
    return;
  }
  klog::Info("Head push response VM " + *id + " images " + MapText(answer->Images) +
             " state files: " + MapText(answer->StateFiles));
  response::Success(w, std::move(*answer));
}

void Registry::HandlePushMulti(http::ResponseWriter& w, http::Request& r) {
  SetNoStore(w);
  klog::Info("handling push vm version");
  auto id = RequiredId(w, r);
  if (!id) return;
  const context::Context& ctx = r.Context();

  // The record decides only whose permission the push needs; the builder checks the template
  // again under its lock. A cached one is as good: every change of a template empties the
  // cache, in every replica.
  bool failed = false;
  auto vm = ExistingVm(*logic, w, ctx, *id, failed);
  if (failed || (vm && !allowed(w, r, *id, "push_tag"))) return;

  std::string arch = LowerArch(r.FormValue("arch"));
  if (arch.empty()) {
    arch = kArchAMD64;
    klog::Warningf("vm architecture not supplied, using %s", arch);
  } else if (!ValidArch(arch)) {
    response::ClientRequestError(
        w, http::StatusBadRequest,
        fmt::Sprintf("vm architecture %s is invalid. Valid architectures are: %s", arch,
                     ValidArchitectures()));
    return;
  }
  std::string tag = r.FormValue("tag");

  int64_t length = std::max<int64_t>(r.ContentLength, 0);
  storage::Capacity capacity = logic->GetDiskInfo(ctx);
  klog::V(5).Infof("free space:%d", capacity.free);
  if (capacity.free < length) {
    response::InsufficientStorage(
        w, fmt::Sprintf("insufficient storage space: %d free, %d required, vm id %q", capacity.free,
                        length, *id));
    return;
  }

  auto parts = http::NewMultipartReader(r);
  if (!parts) {
    response::InternalError(w, fmt::Errorf("failed to parse multipart data: %w", parts.error()));
    return;
  }
  auto builder = logic->NewVersionBuilder();
  if (!builder) {
    response::InternalError(w,
                            fmt::Errorf("failed to create version builder: %w", builder.error()));
    return;
  }
  if (errors::Error err = (*builder)->InitVersion(ctx, *id, tag, arch, logic->UploadHeartbeat())) {
    if (CoordinationUnavailable(w, err)) return;
    int status = kInitVersionErrors.StatusOf(err);
    response::ClientRequestError(w, http::StatusBadRequest,
                                 status != 0 ? err.Message()
                                             : fmt::Sprintf("failed to init new version for %q: %s",
                                                            *id, logic->ClientText(err)));
    return;
  }

  // From here on every way out goes through Finish. A body that breaks off, or ends without its
  // closing boundary, is handed to Finish as the reason to roll back.
  errors::Error body_error;
  while (true) {
    auto part = (*parts)->NextPart();
    if (!part) {
      body_error = part.error();
      klog::Error("failed to parse multipart request: " + body_error.Message());
      break;
    }
    if (*part == nullptr) break;
    std::string field = (*part)->FormName();
    // A name that names no file fails the push (the builder refuses it) instead of being skipped.
    std::string name = http_common::PartFileName(**part);
    if (field.empty() || name.empty()) continue;
    registry_logic::UploadedFile file{
        .Filename = name,
        .File = *part,
        .ExpectedDigest = http_common::Sha256Member((*part)->Header().Get("Content-Digest"))};
    bool written = true;
    if (field == "vm_files") {
      written = (*builder)->WriteVmFile(ctx, file);
    } else if (field == "state_files") {
      written = (*builder)->WriteStateFile(ctx, file);
    } else if (field == "image_files") {
      written = (*builder)->WriteImageFile(ctx, file);
    }
    if (!written) break;
  }

  auto [finish_ctx, cancel] = context::WithTimeout(context::Background(), kFinishTimeout);
  errors::Error err = (*builder)->Finish(finish_ctx, body_error);
  cancel();
  if (CoordinationUnavailable(w, err)) return;
  if (const auto* too_long = errors::As<registry_logic::FileNameTooLongError>(err)) {
    response::ClientRequestError(w, http::StatusBadRequest, too_long->Message());
    return;
  }
  if (const auto* mismatch = errors::As<registry_logic::DigestMismatchError>(err)) {
    response::ClientRequestError(w, http::StatusBadRequest, mismatch->Message());
    return;
  }
  if (errors::Is(err, storage::ErrNoSpace)) {
    response::InsufficientStorage(
        w, fmt::Sprintf("insufficient storage space while receiving vm %q: %s", *id,
                        errors::Unwrap(err)));
    return;
  }
  if (err) {
    response::InternalError(
        w, fmt::Errorf("failed to finish version builder for VM id %q: %w", *id, err));
    return;
  }
  response::Success(w, nullptr);
}

}  // namespace handlers
