/*
 * Builds routes from an enclosing prefix and a template, and matches one request against a route.
 * The constructor keeps the first error in err_, and a route with an error never matches. Match
 * tests the path, then the methods, then hands the request to the sub-router when there is one. It
 * fills the shared RouteMatch so that the innermost matching route supplies Route and Handler,
 * while the routes around it only add their variables.
 */
#include <algorithm>
#include <cctype>

#include "platform/fmt/fmt.h"
#include "platform/mux/mux.h"

namespace mux {

Route::Route(std::string_view prefix, std::string_view tpl, bool is_prefix) {
  // An empty template is accepted: under a sub-router it matches the parent's prefix itself.
  if (!tpl.empty() && tpl.front() != '/') {
    err_ = fmt::Errorf("mux: path must start with a slash, got %q", tpl);
    return;
  }
  // Trailing slashes of the prefix go, so "/api/" plus "/vm" gives "/api/vm"; for "/"
  // find_last_not_of returns npos, npos + 1 wraps to 0, and the prefix becomes "".
  std::string full(prefix.substr(0, prefix.find_last_not_of('/') + 1));
  full += tpl;
  auto path = PathTemplate::New(std::move(full), is_prefix);
  if (!path) {
    err_ = path.error();
    return;
  }
  path_ = std::move(*path);
}

Route& Route::Methods(std::vector<std::string> methods) {
  for (std::string& m : methods) {
    // Match compares with req.Method byte for byte, so the list is stored upper-cased.
    std::ranges::transform(m, m.begin(), [](unsigned char c) { return std::toupper(c); });
  }
  methods_ = std::move(methods);
  return *this;
}

Route& Route::Name(std::string_view name) {
  // Only the first error is kept: a second name sets err_, and once err_ is set any later name is
  // ignored.
  if (!name_.empty() && !err_) {
    err_ = fmt::Errorf("mux: route already has name %q, can't set %q", name_, name);
  }
  if (!err_) name_ = std::string(name);
  return *this;
}

Route& Route::Handler(http::Handler handler) {
  // Bumping the generation makes every cached middleware chain be rebuilt on its next request.
  Router::Changed();
  handler_ = std::move(handler);
  return *this;
}

Router& Route::Subrouter() {
  if (!subrouter_) {
    // The sub-router's prefix is this route's full template, so its routes are built with the
    // parent path in front.
    subrouter_.reset(new Router(path_ ? path_->Template() : std::string()));
  }
  return *subrouter_;
}

errors::Result<std::string> Route::GetPathTemplate() const {
  if (err_) return std::unexpected(err_);
  if (!path_) return std::unexpected(errors::New("mux: route doesn't have a path"));
  return path_->Template();
}

errors::Result<std::vector<std::string>> Route::GetMethods() const {
  if (err_) return std::unexpected(err_);
  if (methods_.empty()) return std::unexpected(errors::New("mux: route doesn't have methods"));
  return methods_;
}

bool Route::Match(const http::Request& req, RouteMatch& match) const {
  if (err_) return false;
  // Variables go into a local map and reach match only on a full match, so a failed route leaves
  // none behind.
  VarMap vars;
  if (path_ && !path_->Match(req.URL.Path, vars)) return false;
  if (!methods_.empty() && std::ranges::find(methods_, req.Method) == methods_.end()) {
    // The mismatch is recorded but false is returned, so the router goes on with later routes; a
    // later full match clears it.
    match.MatchErr = ErrMethodMismatch;
    return false;
  }
  if (subrouter_) {
    if (!subrouter_->Match(req, match)) {
      // Not found below is not final: the parent goes on with its next route.
      if (match.MatchErr == ErrNotFound) match.MatchErr = {};
      return false;
    }
  } else {
    // A full match overrides a method mismatch of an earlier route.
    match.MatchErr = {};
  }
  if (!match.Route) match.Route = this;
  if (!match.Handler && handler_) {
    // The route outlives the request: a pointer to its handler spares copying the handler.
    match.Handler = [h = &handler_](http::ResponseWriter& w, http::Request& r) { (*h)(w, r); };
  }
  // This runs after the sub-router's match, so an outer variable overwrites an inner one of the
  // same name.
  for (auto& [name, value] : vars) match.Vars.insert_or_assign(name, std::move(value));
  return true;
}

}  // namespace mux
