// Download: streams one stored file, named by its store path, with byte ranges.
#include "klog/klog.h"
#include "platform/fmt/fmt.h"
#include "platform/http/serve_content.h"
#include "platform/mux/mux.h"
#include "registry/handlers/registry.h"
#include "registry/registry_logic/registry_logic.h"
#include "registry/response/response.h"

namespace handlers {

namespace {

// A stored file as seekable content for the HTTP layer; closed when the request is done.
class StoredContent : public http::ReadSeeker {
 public:
  explicit StoredContent(std::unique_ptr<storage::Stream> stream) : stream_(std::move(stream)) {}
  ~StoredContent() override {
    if (errors::Error err = stream_->Close()) klog::Warningf("failed to close download: %s", err);
  }
  StoredContent(const StoredContent&) = delete;
  StoredContent& operator=(const StoredContent&) = delete;

  errors::Result<size_t> Read(char* buf, size_t n) override { return stream_->Read(buf, n); }
  errors::Result<int64_t> Seek(int64_t offset, http::Whence whence) override {
    switch (whence) {
      case http::Whence::kStart:
        return stream_->Seek(offset, storage::Whence::kStart);
      case http::Whence::kCurrent:
        return stream_->Seek(offset, storage::Whence::kCurrent);
      case http::Whence::kEnd:
        break;
    }
    return stream_->Seek(offset, storage::Whence::kEnd);
  }
  int FileDescriptor() const override { return stream_->FileDescriptor(); }

 private:
  std::unique_ptr<storage::Stream> stream_;
};

}  // namespace

void Download::HandleDownload(http::ResponseWriter& w, http::Request& r) {
  klog::V(4).Info("starting http download");
  auto found = mux::Vars(r).find("path");
  std::string path = found == mux::Vars(r).end() ? "" : found->second;
  auto stream = logic->FileReader().OpenReader(r.Context(), path);
  if (!stream) {
    response::ClientRequestError(w, http::StatusNotFound, stream.error().Message());
    return;
  }
  StoredContent content(std::move(*stream));
  auto size = content.Seek(0, http::Whence::kEnd);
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
