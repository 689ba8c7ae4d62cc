// The web console: its page at "/ui/" and the page's scripts and styles under
// "/ui/assets/HASH/", served from the files built into the binary. The page holds no data (it
// asks the API routes with the visitor's credentials), so these routes need none.
#pragma once

namespace mux {
class Router;
}

namespace internal::handlers {

// The Content-Security-Policy of every console answer: scripts, styles and requests from the
// service itself only, no inline code, no framing.
inline constexpr const char* kConsolePolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
    "connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

// Mounts GET "/ui" (a redirect to "/ui/"), GET "/ui/" (the page, revalidated on every visit)
// and GET "/ui/assets/{hash}/{name:.+}" (kept by browsers for a year; 404 for another hash).
void RegisterConsoleRoutes(mux::Router& router);

}  // namespace internal::handlers
