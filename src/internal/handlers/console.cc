/*
 * Serves the web console from the files built into the binary: "/ui" redirects to "/ui/", which
 * returns the page, and asset requests are matched by hash and name. Every file goes out with the
 * console's security headers. Because asset addresses carry the current hash, a build's assets can
 * be cached as immutable.
 */
#include "internal/handlers/console.h"

#include <string_view>

#include "internal/handlers/web_files.h"
#include "platform/mux/mux.h"

namespace internal::handlers {
namespace {

// Writes file with the console's headers and the given caching rule.
void ServeFile(http::ResponseWriter& w, const WebFile& file, std::string_view cache_control) {
  w.Header().Set("Content-Type", std::string(file.ContentType));
  w.Header().Set("Cache-Control", std::string(cache_control));
  w.Header().Set("Content-Security-Policy", kConsolePolicy);
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.Header().Set("Referrer-Policy", "no-referrer");
  (void)w.Write(file.Bytes);
}

void NotFound(http::ResponseWriter& w) {
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.WriteHeader(http::StatusNotFound);
  (void)w.Write("404 page not found\n");
}

// WebFiles() lists index.html first, so front() is the page; "no-cache" makes browsers check it on
// every visit, which is how they learn a new assets hash.
void Page(http::ResponseWriter& w, http::Request&) { ServeFile(w, WebFiles().front(), "no-cache"); }

void Asset(http::ResponseWriter& w, http::Request& r) {
  const auto& vars = mux::Vars(r);
  // A stale or unknown hash gets 404 rather than the current bytes, which browsers would otherwise
  // keep for a year under the old address.
  if (vars.at("hash") != WebAssetsHash()) return NotFound(w);
  const std::string& name = vars.at("name");
  // Skipping the first entry keeps index.html from being served as an asset; the name may contain
  // slashes but must equal a file's name exactly.
  for (const WebFile& file : WebFiles().subspan(1)) {
    if (file.Name == name) return ServeFile(w, file, "public, max-age=31536000, immutable");
  }
  NotFound(w);
}

void ToPage(http::ResponseWriter& w, http::Request&) {
  w.Header().Set("Location", "/ui/");
  w.WriteHeader(http::StatusMovedPermanently);
}

}  // namespace

void RegisterConsoleRoutes(mux::Router& router) {
  router.HandleFunc("/ui", ToPage).Methods("GET");
  router.HandleFunc("/ui/", Page).Methods("GET");
  router.HandleFunc("/ui/assets/{hash}/{name:.+}", Asset).Methods("GET");
}

}  // namespace internal::handlers
