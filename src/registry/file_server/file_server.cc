/*
 * Serves the "/files" routes over a file_server::Backend. An upload checks the target directory,
 * compares the request length with free space, then writes each file part through
 * OpenFileForWriting and storage::Copy, removing a file whose write failed. A download asks
 * IsDirectory first: a directory answers its listing as JSON, and a file is opened and handed to
 * http::ServeContent. Refusals from the name checks or the backend are mapped to status codes by
 * RefusedPath and UploadFailed.
 */
#include "registry/file_server/file_server.h"

#include <fcntl.h>

#include "klog/klog.h"
#include "platform/fmt/fmt.h"
#include "platform/http/multipart.h"
#include "platform/http/serve_content.h"
#include "platform/json/writer.h"
#include "platform/mux/mux.h"
#include "platform/path/path.h"
#include "platform/strconv/strconv.h"
#include "registry/file_server/names.h"
#include "registry/http_common/part_name.h"
#include "registry/response/response.h"
#include "registry/storage/errors.h"
#include "registry/storage/stream.h"

namespace file_server {
namespace {

// One entry of a listing; keys in sorted order, "size" only for what is not a directory.
struct ListEntry {
  const FileInfo& info;
  void ToJSON(json::Writer& w) const {
    auto object = w.Object();
    // The keys are written in sorted order: dir, name, size, time.
    object.Field("dir", info.IsDir).Field("name", info.Name);
    if (!info.IsDir) object.Field("size", info.Size);
    object.Field("time", info.ModTime);
  }
};

std::string PathVar(const http::Request& r) {
  const auto& vars = mux::Vars(r);
  auto it = vars.find("path");
  // A request without the path variable gets "", meaning the files root.
  return it == vars.end() ? "" : it->second;
}

// Answers a refused name (400) or a path of the log store (403) with the refusal's own text,
// and says whether err holds one.
bool RefusedPath(http::ResponseWriter& w, const errors::Error& err) {
  // Nothing is written when err holds neither refusal, so the caller must still answer in that
  // case.
  if (const auto* name = errors::As<InvalidNameError>(err)) {
    response::ClientRequestError(w, http::StatusBadRequest, name->Message());
  } else if (const auto* logs = errors::As<LogStorePathError>(err)) {
    response::ClientRequestError(w, http::StatusForbidden, logs->Message());
  } else {
    return false;
  }
  return true;
}

// Answers a failed upload: a refused path as RefusedPath does, a full disk with 507, anything
// else with 500.
void UploadFailed(http::ResponseWriter& w, const errors::Error& err) {
  if (RefusedPath(w, err)) return;
  // errors::Is finds ErrNoSpace through the wrapping added by the caller's Errorf layers.
  if (errors::Is(err, storage::ErrNoSpace)) {
    response::InsufficientStorage(w, err.Message());
    return;
  }
  response::InternalError(w, err);
}

}  // namespace

void FileServer::RegisterRoutes(mux::Router& router) {
  // The upload and download routes share one pattern and differ only by method.
  router
      .HandleFunc("/{path:.*}",
                  [this](http::ResponseWriter& w, http::Request& r) { handleFileUpload(w, r); })
      .Methods("POST")
      .Name(kRouteUploadFile);
  router
      .HandleFunc("/{path:.*}",
                  [this](http::ResponseWriter& w, http::Request& r) { handleFileServe(w, r); })
      .Methods("GET")
      .Name(kRouteDownloadFile);
}

void FileServer::handleFileUpload(http::ResponseWriter& w, http::Request& r) {
  std::string dir = PathVar(r);
  // Only control characters are checked here; ".." in dir is refused later by the backend.
  if (RefusedPath(w, CheckPath(dir))) return;
  int64_t length = strconv::ParseInt(r.Header.Get("Content-Length"), 10, 64).value;
  auto free = backend->GetFreeSpace();
  if (!free) {
    response::InternalError(
        w, fmt::Errorf("handleFileUpload: failed to get free disk space: %w", free.error()));
    return;
  }
  klog::Infof("free space: %d", *free);
  // The whole body's length, multipart framing included, is compared with free space before any
  // part is read. Example: 5000 bytes free and Content-Length 6000 answer 507.
  if (*free < length) {
    response::InsufficientStorage(
        w, fmt::Sprintf("insufficient storage space: %d free, %d required", *free, length));
    return;
  }
  auto parts = http::NewMultipartReader(r);
  if (!parts) {
    response::ClientRequestError(w, http::StatusBadRequest, parts.error().Message());
    return;
  }
  while (true) {
    auto part = (*parts)->NextPart();
    if (!part) {
      response::InternalError(
          w, fmt::Errorf("handleFileUpload: failed to read multipart form: %w", part.error()));
      return;
    }
    // A null part marks the end of the form.
    if (*part == nullptr) break;
    // A name that names no file, such as "..", is refused rather than skipped.
    std::string name = http_common::PartFileName(**part);
    // Plain form fields and parts without a form name are skipped.
    if ((*part)->FormName().empty() || name.empty()) continue;
    if (RefusedPath(w, CheckFileName(name))) return;
    std::string target = path::Join({dir, name});
    klog::Info("Filename: " + name);
    klog::Info("Writing file to " + target);
    // O_TRUNC replaces an existing file of the same name.
    auto file = backend->OpenFileForWriting(target, O_RDWR | O_CREAT | O_TRUNC);
    if (!file) {
      UploadFailed(w, fmt::Errorf("handleFileUpload: %w",
                                  fmt::Errorf("failed to open file %q: %w", target, file.error())));
      return;
    }
    auto written = storage::Copy(r.Context(), **file, **part);
    // Close runs only after a successful copy. A Close error counts as a failed write, so the file
    // is removed as well.
    errors::Error err = written ? (*file)->Close() : written.error();
    if (err) {
      // A file is stored whole or not at all: what a failed copy left would only fill the disk.
      if (errors::Error removed = backend->RemoveFile(target)) {
        klog::Errorf("handleFileUpload: failed to remove the partial file %q: %s", target, removed);
      }
      UploadFailed(w, fmt::Errorf("handleFileUpload: %w",
                                  fmt::Errorf("failed to write file %q: %w", target, err)));
      return;
    }
    klog::Infof("bytes written: %d", *written);
  }
  // Success is answered only after every part. Files written from earlier parts stay in place if a
  // later part fails.
  response::Success(w, nullptr);
}

void FileServer::handleFileServe(http::ResponseWriter& w, http::Request& r) {
  std::string path = PathVar(r);
  klog::Info("Getting files for: " + path);
  auto is_dir = backend->IsDirectory(path);
  // A refused name or log-store path answers 400 or 403. Any other IsDirectory error answers 500
  // below.
  if (!is_dir && RefusedPath(w, is_dir.error())) return;
  if (!is_dir) {
    response::InternalError(
        w, fmt::Errorf("handleFileServe: failed to get file properties for %q: %w", path,
                       is_dir.error()));
    return;
  }
  if (*is_dir) {
    auto files = backend->ListFiles(path);
    if (!files) {
      klog::Error(files.error().Message());
      // Any listing failure is answered with 404 and the error's text.
      response::ClientRequestError(w, http::StatusNotFound, files.error().Message());
      return;
    }
    std::vector<ListEntry> entries;
    entries.reserve(files->size());
    for (const FileInfo& info : *files) entries.push_back({info});
    (void)w.Write(json::Marshal(entries));
    return;
  }
  w.Header().Set("Content-Type", "application/octet-stream");
  auto opened = backend->OpenFile(path);
  if (!opened) {
    response::ClientRequestError(w, http::StatusNotFound, opened.error().Message());
    return;
  }
  // The redirect is checked only after the open succeeds, so a missing index.html answers 404. The
  // query is kept. Example: ".../a/index.html?x=1" redirects to "./?x=1".
  if (r.URL.Path.ends_with("/index.html")) {
    std::string query = r.URL.RawQuery;
    w.Header().Set("Location", query.empty() ? "./" : "./?" + query);
    w.WriteHeader(http::StatusMovedPermanently);
    return;
  }
  // The name is the last path element, for example "a/b.txt" gives "b.txt". A path with no slash
  // is used whole.
  std::string name = path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
  // The file's modification time is what ServeContent uses for conditional requests.
  http::ServeContent(w, r, name, -1, *opened->File, opened->ModTime);
  (void)opened->File->Close();
}

}  // namespace file_server
