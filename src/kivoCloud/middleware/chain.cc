/*
 * Handler folds the chain's functions around one handler, and RegisterAllRoutesToMiddleware walks
 * a router and swaps each route's handler for that fold.
 */
#include "kivoCloud/middleware/chain.h"

#include "klog/klog.h"
#include "platform/mux/mux.h"

namespace kivoCloud::middleware {

http::Handler Chain::Handler(http::Handler handler) const {
  // Walking backwards makes the first function outermost: with functions {a, b} the result is
  // a(b(handler)).
  for (auto it = functions_.rbegin(); it != functions_.rend(); ++it) handler = (*it)(handler);
  return handler;
}

void Chain::RegisterAllRoutesToMiddleware(mux::Router& router) const {
  errors::Error err = router.Walk(
      [this](mux::Route& route, mux::Router&, const std::vector<mux::Route*>&) -> errors::Error {
        if (route.GetError()) return {};
        if (http::Handler h = route.GetHandler()) route.Handler(Handler(std::move(h)));
        return {};
      });
  if (err) klog::Errorf("failed to register all routes to middleware: %s", err);
}

}  // namespace kivoCloud::middleware
