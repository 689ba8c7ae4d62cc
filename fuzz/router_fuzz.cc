// Feeds request targets to a router shaped like the service's (catch-all prefixes, sub-routers
// under "/registry" and "/download", path variables, the "{path:.*}" download route, methods):
// URL parsing, the 301 to the cleaned path (which must not redirect again), 404 and 405. Feeds the
// same text to path::Clean, path::Join and path::IsName and checks Clean's promises: idempotent, no
// empty element, no trailing slash.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "platform/http/recorder.h"
#include "platform/http/request.h"
#include "platform/http/status.h"
#include "platform/mux/mux.h"
#include "platform/path/name.h"
#include "platform/path/path.h"

namespace {

void Echo(http::ResponseWriter& w, http::Request& r) {
  std::string out;
  for (const auto& [name, value] : mux::Vars(r)) out += name + "=" + value + ";";
  (void)w.Write(out);
}

std::shared_ptr<mux::Router> BuildRouter() {
  auto root = mux::NewRouter();
  root->Use([](http::Handler next) { return next; });
  mux::Router& open = root->PathPrefix("/").Subrouter();
  open.HandleFunc("/livez", Echo).Methods("GET");
  open.HandleFunc("/readyz", Echo).Methods("GET");
  mux::Router& restricted = root->PathPrefix("/").Subrouter();
  restricted.PathPrefix("/admin").Subrouter().HandleFunc("/admin/{id}", Echo).Methods("GET");
  restricted.HandleFunc("/", Echo).Methods("GET");
  mux::Router& registry = restricted.PathPrefix("/registry").Subrouter();
  registry.HandleFunc("/status", Echo).Methods("GET");
  registry.HandleFunc("/vm", Echo).Methods("GET").Name("list_vms");
  registry.HandleFunc("/vm/info", Echo).Methods("GET");
  registry.HandleFunc("/vm", Echo).Methods("POST");
  registry.HandleFunc("/vm", Echo).Methods("DELETE");
  registry.HandleFunc("/vm/arch", Echo).Methods("PUT");
  registry.HandleFunc("/v2/vm/{id}/{version:[0-9]+}", Echo).Methods("GET");
  mux::Router& download = restricted.PathPrefix("/download").Subrouter();
  download.HandleFunc("/{path:.*}", Echo).Methods("GET", "HEAD");
  restricted.PathPrefix("/files").Subrouter().HandleFunc("/{name}", Echo).Methods("GET");
  return root;
}

void CheckClean(std::string_view p) {
  std::string clean = path::Clean(p);
  if (clean.empty() || path::Clean(clean) != clean) std::abort();
  if (clean.find("//") != std::string::npos) std::abort();
  if (clean.size() > 1 && clean.back() == '/') std::abort();
  (void)path::Join({p, clean, p});
  (void)path::IsName(p);
  (void)path::HasControl(p);
}

struct Routed {
  int code = 0;  // 0 for a target the server refuses
  std::string location;
};

// Serves target as the server would.
Routed Route(std::string_view method, std::string_view target) {
  static const std::shared_ptr<mux::Router> router = BuildRouter();
  auto url = http::ParseRequestURI(target);
  if (!url) return {};  // the server answers 400
  CheckClean(url->Path);
  http::Request r = http::NewRequest(method, "/");
  r.RequestURI = std::string(target);
  r.URL = std::move(*url);
  http::ResponseRecorder w;
  router->ServeHTTP(w, r);
  int code = w.Code;
  if (code != http::StatusOK && code != http::StatusMovedPermanently &&
      code != http::StatusNotFound && code != http::StatusMethodNotAllowed) {
    std::abort();
  }
  return {code, w.ResultHeader().Get("Location")};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static constexpr std::string_view kMethods[] = {"GET", "HEAD", "POST", "PUT", "DELETE", "PATCH"};
  if (size == 0) return 0;
  std::string_view method = kMethods[data[0] % std::size(kMethods)];
  std::string_view target(reinterpret_cast<const char*>(data) + 1, size - 1);
  CheckClean(target);

  Routed first = Route(method, target);
  if (first.code == http::StatusMovedPermanently) {
    // The cleaned path the router sends the client to is served without another redirect.
    if (Route(method, first.location).code == http::StatusMovedPermanently) std::abort();
  }
  return 0;
}
