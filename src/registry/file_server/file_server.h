// The file routes under "/files": multipart uploads into a directory, and for a path either the
// file (with ranges and conditional requests) or the directory's listing as JSON. Names the store
// cannot hold answer 400 and uploads into the log store's directory 403 (names.h); an upload
// that runs out of space answers 507, and a file whose content could not be written whole is
// removed. The object holds no request state; every method may run on many threads at once.
#pragma once

#include <memory>

#include "platform/http/http.h"
#include "registry/file_server/backend.h"

namespace mux {
class Router;
}

namespace file_server {

// Route names, the names that permission groups grant.
inline constexpr const char* kRouteUploadFile = "upload_file";
inline constexpr const char* kRouteDownloadFile = "download_file";

class FileServer {
 public:
  explicit FileServer(std::shared_ptr<Backend> backend) : backend(std::move(backend)) {}

  // Mounts the routes on the "/files" sub-router.
  void RegisterRoutes(mux::Router& router);

 private:
  void handleFileUpload(http::ResponseWriter& w, http::Request& r);
  void handleFileServe(http::ResponseWriter& w, http::Request& r);

  std::shared_ptr<Backend> backend;
};

}  // namespace file_server
