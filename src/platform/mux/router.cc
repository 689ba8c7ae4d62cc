/*
 * Registers routes, matches requests against them in order, wraps handlers in middleware and
 * serves requests. ServeHTTP redirects unclean paths, then calls Match, which asks each route's
 * cheap MayMatch before its full Match and wraps the found handler in this router's middleware on
 * the way out. A sub-router's Match runs inside its parent route's Match, so inner middleware is
 * applied first and the parent's goes around it. Wrapped chains are cached per leaf route and
 * stamped with a generation shared by all routers; Changed bumps it, so any route or middleware
 * change marks every cached chain out of date.
 */
#include <algorithm>
#include <ranges>

#include "platform/mux/mux.h"
#include "platform/path/path.h"

namespace mux {

const errors::Error ErrMethodMismatch = errors::New("method is not allowed");
const errors::Error ErrNotFound = errors::New("no matching route was found");

namespace {

// The canonical form of a request path: rooted and cleaned, with a trailing slash kept when the
// path had one.
std::string CleanPath(std::string_view p) {
  if (p.empty()) return "/";
  std::string rooted = p.front() == '/' ? std::string(p) : "/" + std::string(p);
  std::string clean = path::Clean(rooted);
  // path::Clean drops a trailing slash; it is put back, so "/a/./b/" redirects to "/a/b/" and
  // stays distinct from "/a/b".
  if (rooted.back() == '/' && clean != "/") clean += '/';
  return clean;
}

// Whether p is in the form CleanPath gives already (as nearly every request's path is): rooted,
// without empty, "." or ".." elements.
bool IsClean(std::string_view p) {
  if (p.empty() || p.front() != '/') return false;
  // start runs up to p.size() inclusive so the last element is checked too: "/a/" ends in an empty
  // element and passes, while "/a//b" holds an empty element before a slash and fails.
  for (size_t start = 1; start <= p.size();) {
    size_t end = std::min(p.find('/', start), p.size());
    std::string_view element = p.substr(start, end - start);
    if (element == "." || element == "..") return false;
    if (element.empty() && end != p.size()) return false;
    start = end + 1;
  }
  return true;
}

}  // namespace

std::shared_ptr<Router> NewRouter() { return std::make_shared<Router>(); }

Route& Router::HandleFunc(std::string_view tpl, http::Handler handler) {
  // The route gets this router's prefix, so its stored template is the full path.
  routes_.emplace_back(new Route(prefix_, tpl, false));
  return routes_.back()->Handler(std::move(handler));
}

Route& Router::PathPrefix(std::string_view tpl) {
  routes_.emplace_back(new Route(prefix_, tpl, true));
  return *routes_.back();
}

void Router::Use(Middleware middleware) {
  Changed();
  middlewares_.push_back(std::move(middleware));
}

bool Router::Match(const http::Request& req, RouteMatch& match) const {
  for (const auto& route : routes_) {
    // MayMatch's text test comes first, so most routes are refused without running a regex; a
    // route may set ErrMethodMismatch while returning false, and the loop keeps it for later
    // routes.
    if (!route->MayMatch(req.URL.Path) || !route->Match(req, match)) continue;
    // Only a full match with a handler is wrapped; each router on the way out wraps it again with
    // its own middleware.
    if (!match.MatchErr && match.Handler && !middlewares_.empty()) {
      match.Handler = Wrap(match.Route, std::move(match.Handler));
    }
    return true;
  }
  // A method mismatch seen on any route outranks not found, so ServeHTTP answers 405 rather than
  // 404.
  if (match.MatchErr != ErrMethodMismatch) match.MatchErr = ErrNotFound;
  return false;
}

http::Handler Router::Wrap(const Route* leaf, http::Handler inner) const {
  // Calls the kept handler: a pointer fits in the function without an allocation.
  auto call = [](const http::Handler* h) {
    return [h](http::ResponseWriter& w, http::Request& r) { (*h)(w, r); };
  };
  // The generation is read before the chain is built, so a change made meanwhile leaves the new
  // slot stale and it is rebuilt on a later request.
  uint64_t now = generation_.load(std::memory_order_acquire);
  {
    std::shared_lock lock(chains_mu_);
    auto it = chains_.find(leaf);
    if (it != chains_.end() && it->second.generation == now) return call(it->second.handler.get());
  }
  http::Handler chain = std::move(inner);
  // Applied from the last added to the first, so the first middleware added ends up outermost.
  for (const Middleware& mw : std::views::reverse(middlewares_)) chain = mw(std::move(chain));
  std::lock_guard lock(chains_mu_);
  Chain& slot = chains_[leaf];
  // Two requests may both miss and build a chain; the later one replaces the slot, and the older
  // handler moves to retired_ so a call already holding its pointer stays valid.
  if (slot.handler) retired_.push_back(std::move(slot.handler));
  slot = Chain{now, std::make_unique<const http::Handler>(std::move(chain))};
  return call(slot.handler.get());
}

errors::Error Router::Walk(const WalkFunc& fn) {
  std::vector<Route*> ancestors;
  return walk(fn, ancestors);
}

errors::Error Router::walk(const WalkFunc& fn, std::vector<Route*>& ancestors) {
  for (const auto& route : routes_) {
    if (errors::Error err = fn(*route, *this, ancestors)) return err;
    if (route->subrouter_) {
      // On an error the early return skips pop_back; the vector belongs to this Walk call and is
      // dropped with it.
      ancestors.push_back(route.get());
      if (errors::Error err = route->subrouter_->walk(fn, ancestors)) return err;
      ancestors.pop_back();
    }
  }
  return {};
}

void Router::ServeHTTP(http::ResponseWriter& w, http::Request& req) const {
  // Unclean paths are redirected before matching, so templates only ever see clean paths.
  if (!IsClean(req.URL.Path)) {
    http::URL target = req.URL;
    target.Path = CleanPath(req.URL.Path);
    // RawPath is cleared so the Location is built from the cleaned Path rather than the old
    // encoded form.
    target.RawPath.clear();
    w.Header().Set("Location", target.String());
    w.WriteHeader(http::StatusMovedPermanently);
    return;
  }
  RouteMatch match;
  // A matched route without a handler, such as a prefix route whose sub-router held no match,
  // falls through to the error answers below.
  if (Match(req, match) && match.Handler) {
    req.Vars = std::move(match.Vars);
    req.Route = match.Route;
    match.Handler(w, req);
  } else if (match.MatchErr == ErrMethodMismatch) {
    // Only the status is written: a 405 has an empty body.
    w.WriteHeader(http::StatusMethodNotAllowed);
  } else {
    http::NotFound(w, req);
  }
}

const VarMap& Vars(const http::Request& req) { return req.Vars; }

const Route* CurrentRoute(const http::Request& req) {
  // any_cast on a pointer gives null when req.Route holds nothing or another type, so a request
  // that matched no route yields nullptr.
  auto* route = std::any_cast<const Route*>(&req.Route);
  return route ? *route : nullptr;
}

}  // namespace mux
