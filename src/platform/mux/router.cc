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
  if (rooted.back() == '/' && clean != "/") clean += '/';
  return clean;
}

}  // namespace

std::shared_ptr<Router> NewRouter() { return std::make_shared<Router>(); }

Route& Router::HandleFunc(std::string_view tpl, http::Handler handler) {
  routes_.emplace_back(new Route(prefix_, tpl, false));
  return routes_.back()->Handler(std::move(handler));
}

Route& Router::PathPrefix(std::string_view tpl) {
  routes_.emplace_back(new Route(prefix_, tpl, true));
  return *routes_.back();
}

void Router::Use(Middleware middleware) { middlewares_.push_back(std::move(middleware)); }

bool Router::Match(const http::Request& req, RouteMatch& match) const {
  for (const auto& route : routes_) {
    if (!route->Match(req, match)) continue;
    if (!match.MatchErr && match.Handler) {
      for (const Middleware& mw : std::views::reverse(middlewares_)) {
        match.Handler = mw(std::move(match.Handler));
      }
    }
    return true;
  }
  if (match.MatchErr != ErrMethodMismatch) match.MatchErr = ErrNotFound;
  return false;
}

errors::Error Router::Walk(const WalkFunc& fn) {
  std::vector<Route*> ancestors;
  return walk(fn, ancestors);
}

errors::Error Router::walk(const WalkFunc& fn, std::vector<Route*>& ancestors) {
  for (const auto& route : routes_) {
    if (errors::Error err = fn(*route, *this, ancestors)) return err;
    if (route->subrouter_) {
      ancestors.push_back(route.get());
      if (errors::Error err = route->subrouter_->walk(fn, ancestors)) return err;
      ancestors.pop_back();
    }
  }
  return {};
}

void Router::ServeHTTP(http::ResponseWriter& w, http::Request& req) const {
  if (std::string clean = CleanPath(req.URL.Path); clean != req.URL.Path) {
    http::URL target = req.URL;
    target.Path = std::move(clean);
    target.RawPath.clear();
    w.Header().Set("Location", target.String());
    w.WriteHeader(http::StatusMovedPermanently);
    return;
  }
  RouteMatch match;
  if (Match(req, match) && match.Handler) {
    req.Vars = std::move(match.Vars);
    req.Route = match.Route;
    match.Handler(w, req);
  } else if (match.MatchErr == ErrMethodMismatch) {
    w.WriteHeader(http::StatusMethodNotAllowed);
  } else {
    http::NotFound(w, req);
  }
}

const VarMap& Vars(const http::Request& req) { return req.Vars; }

const Route* CurrentRoute(const http::Request& req) {
  auto* route = std::any_cast<const Route*>(&req.Route);
  return route ? *route : nullptr;
}

}  // namespace mux
