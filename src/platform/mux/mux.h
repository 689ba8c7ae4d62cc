// Router: an HTTP request router. Routes match a path template ("/registry/{id}", with optional
// patterns "{path:.*}") and optionally a list of methods; sub-routers group routes under a path
// prefix. Routes are tried in the order they were added, and a sub-router that holds no matching
// route lets matching go on with the next route of its parent. The router answers by itself,
// without its middleware: 301 to the cleaned path for paths holding "//", "." or ".." elements,
// 405 (empty body) when a path matched but no method did, 404 otherwise.
//
// Build the tree before serving; afterwards the router is read-only and thread-safe. To serve
// it, hand the server std::ref(router) or a lambda holding the shared pointer.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/errors/errors.h"
#include "platform/http/http.h"
#include "platform/mux/path_template.h"

namespace mux {

class Route;
class Router;

// Wraps a handler; router-level middleware runs only for requests that match a route.
using Middleware = std::function<http::Handler(http::Handler)>;

// MatchErr when a route's path matched but its methods did not ("method is not allowed").
extern const errors::Error ErrMethodMismatch;
// MatchErr when no route matched ("no matching route was found").
extern const errors::Error ErrNotFound;

// What Match found.
struct RouteMatch {
  const mux::Route* Route = nullptr;
  http::Handler Handler;  // with the router-level middleware around it
  VarMap Vars;
  errors::Error MatchErr;
};

// One route. Setters return the route so calls chain:
//   router.HandleFunc("/registry/vm", h).Methods("GET", "HEAD").Name("list_vms");
class Route {
 public:
  Route(const Route&) = delete;
  Route& operator=(const Route&) = delete;

  // Restricts the route to these methods (upper-cased); replaces an earlier list.
  Route& Methods(std::vector<std::string> methods);
  template <typename... S>
  requires(std::convertible_to<const S&, std::string_view>&&...) Route& Methods(
      const S&... methods) {
    return Methods(std::vector<std::string>{std::string(std::string_view(methods))...});
  }
  // Names the route; naming it a second time is an error of the route.
  Route& Name(std::string_view name);
  Route& Handler(http::Handler handler);
  // A router for routes under this route's path prefix; their templates start with it.
  Router& Subrouter();

  // The name, or "" when the route has none.
  const std::string& GetName() const { return name_; }
  // The full path template, parent prefixes included.
  errors::Result<std::string> GetPathTemplate() const;
  errors::Result<std::vector<std::string>> GetMethods() const;
  // The handler, or an empty function when the route has none.
  const http::Handler& GetHandler() const { return handler_; }
  // The first error made while building the route (bad template, second name); such a route
  // never matches.
  const errors::Error& GetError() const { return err_; }

  // Whether the request matches this route (and, for a sub-router's route, one of its routes).
  // A path that matched with a method that did not sets match.MatchErr to ErrMethodMismatch.
  bool Match(const http::Request& req, RouteMatch& match) const;
  // A quick test by the path's text alone: false when the route cannot match it. Most routes a
  // request meets are refused here, without the cost of a full match.
  bool MayMatch(std::string_view path) const { return !err_ && (!path_ || path_->MayMatch(path)); }

 private:
  friend class Router;
  // prefix: the template of the enclosing sub-router's route, "" at the top.
  Route(std::string_view prefix, std::string_view tpl, bool is_prefix);

  std::optional<PathTemplate> path_;
  std::vector<std::string> methods_;
  std::string name_;
  http::Handler handler_;
  std::unique_ptr<Router> subrouter_;
  errors::Error err_;
};

class Router {
 public:
  Router() = default;
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // A route for the exact path template tpl, served by handler.
  Route& HandleFunc(std::string_view tpl, http::Handler handler);
  Route& Handle(std::string_view tpl, http::Handler handler) { return HandleFunc(tpl, handler); }
  // A route for every path that starts with tpl; give it a handler or a Subrouter().
  Route& PathPrefix(std::string_view tpl);
  // Adds middleware around the handler of every route this router matches; the first added is
  // the outermost. Middleware of a parent router wraps that of its sub-routers.
  void Use(Middleware middleware);

  // Finds the route for req: true with match.Route and match.Handler set when one matched.
  bool Match(const http::Request& req, RouteMatch& match) const;

  // Calls fn for every route, depth first in the order routes were added, a sub-router's routes
  // right after the route that holds it; router is the route's own router and ancestors the
  // routes that lead to it. The first error fn returns ends the walk and is returned.
  using WalkFunc = std::function<errors::Error(Route& route, Router& router,
                                               const std::vector<Route*>& ancestors)>;
  errors::Error Walk(const WalkFunc& fn);

  // Serves req: redirects unclean paths, answers 404/405, or runs the matched route's handler
  // with Vars(req) and CurrentRoute(req) set.
  void ServeHTTP(http::ResponseWriter& w, http::Request& req) const;
  void operator()(http::ResponseWriter& w, http::Request& req) const { ServeHTTP(w, req); }

 private:
  friend class Route;
  explicit Router(std::string prefix) : prefix_(std::move(prefix)) {}
  errors::Error walk(const WalkFunc& fn, std::vector<Route*>& ancestors);

  // The handler a request for leaf runs: inner with this router's middleware around it. The
  // middleware is applied once per route, on its first request, rather than on every request.
  http::Handler Wrap(const Route* leaf, http::Handler inner) const;
  // Marks every wrapped handler out of date: a route or middleware changed.
  static void Changed() { generation_.fetch_add(1, std::memory_order_acq_rel); }

  struct Chain {
    uint64_t generation = 0;
    std::unique_ptr<const http::Handler> handler;
  };
  static inline std::atomic<uint64_t> generation_{0};

  std::string prefix_;  // template of the route holding this sub-router
  std::vector<std::unique_ptr<Route>> routes_;
  std::vector<Middleware> middlewares_;
  mutable std::shared_mutex chains_mu_;
  mutable std::unordered_map<const Route*, Chain> chains_;
  // Handlers made before a change: a parent's handler made before it may still call one.
  mutable std::vector<std::unique_ptr<const http::Handler>> retired_;
};

std::shared_ptr<Router> NewRouter();

// The path variables of the route that matched req.
const VarMap& Vars(const http::Request& req);
// The route that matched req, or null outside a matched route.
const Route* CurrentRoute(const http::Request& req);

}  // namespace mux
