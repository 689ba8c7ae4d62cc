// Download: streams one stored file, named by its store path, with byte ranges.
#include "klog/klog.h"
#include "platform/fmt/fmt.h"
#include "platform/http/serve_content.h"
#include "platform/mux/mux.h"
#include "registry/handlers/registry.h"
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
  if (r.Method == "HEAD") {
    w.Header().Set("Content-Length", std::to_string(*size));
    w.WriteHeader(http::StatusOK);
    return;
  }
  http::ServeContent(w, r, path, *size, content);
  klog::V(4).Info("download finished");
}

}  // namespace handlers
