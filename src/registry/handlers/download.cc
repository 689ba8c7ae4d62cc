// Download: streams one stored file, named by its store path, with byte ranges.
#include "klog/klog.h"
#include "platform/fmt/fmt.h"
#include "platform/http/serve_content.h"
#include "platform/mux/mux.h"
#include "registry/handlers/registry.h"
#include "registry/http_common/content_digest.h"
#include "registry/registry_logic/registry_logic.h"
#include "registry/response/response.h"

namespace handlers {

void Download::HandleDownload(http::ResponseWriter& w, http::Request& r) {
  klog::V(4).Info("starting http download");
  auto found = mux::Vars(r).find("path");
  std::string path = found == mux::Vars(r).end() ? "" : found->second;
  auto stream = logic->FileReader().OpenReader(r.Context(), path);
  if (!stream) {
    response::ClientRequestError(w, http::StatusNotFound, logic->ClientText(stream.error()));
    return;
  }
  storage::Stream& content = **stream;
  // Closed when the request is done, however it ends.
  struct Closer {
    storage::Stream& stream;
    ~Closer() {
      if (errors::Error err = stream.Close()) klog::Warningf("failed to close download: %s", err);
    }
  } closer{content};
  auto size = content.Seek(0, io::Whence::kEnd);
  if (!size) {
    response::InternalError(w,
                            fmt::Errorf("failed to find the size of %s: %w", path, size.error()));
    return;
  }
  w.Header().Set("Content-Type", "application/octet-stream");
  // The recorded digest of the whole file, whatever range is sent, so that a client can tell a
  // damaged copy; not a validator.
  if (auto digest = logic->FileDigest(r.Context(), path); digest && *digest) {
    w.Header().Set("Repr-Digest",
                   http_common::Sha256Field(std::string_view(
                       reinterpret_cast<const char*>((*digest)->data()), (*digest)->size())));
  } else if (!digest) {
    klog::Warningf("failed to read the digest of %s: %s", path, digest.error());
  }
  if (r.Method == "HEAD") {
    w.Header().Set("Content-Length", std::to_string(*size));
    w.WriteHeader(http::StatusOK);
    return;
  }
  http::ServeContent(w, r, path, *size, content);
  klog::V(4).Info("download finished");
}

}  // namespace handlers
