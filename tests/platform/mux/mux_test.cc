/*
 * Checks the request router. A fixture builds a tree with two "/" branches of prefix sub-routers,
 * routes that carry methods, names and path variables, and two layers of tracing middleware. It
 * then serves requests through that tree and compares status, body and trace. Other tests cover
 * redirects of unclean paths, when middleware is wrapped and when it runs, CurrentRoute,
 * depth-first Walk, Route::Match on its own, variable patterns, and build errors that stay on the
 * route.
 */
#include "platform/mux/mux.h"

#include <gtest/gtest.h>

#include "platform/http/recorder.h"

namespace {

// A handler that answers its name and the path variables it was given.
http::Handler Answer(std::string name) {
  // The body is the name followed by " key=value" for each path variable, so an expected body
  // shows both which route answered and what it captured, for example "log service=registry".
  return [name](http::ResponseWriter& w, http::Request& r) {
    std::string body = name;
    for (const auto& [k, v] : mux::Vars(r)) body += " " + k + "=" + v;
    (void)w.Write(body);
  };
}

// A router shaped like the service's: a public branch and a restricted branch, both with the
// prefix "/", and sub-routers under them. Middleware records the order it runs in.
class RouterTest : public ::testing::Test {
 protected:
  // Both branches match every path through the prefix "/". Each request therefore tries the public
  // sub-router first and reaches the restricted one only when nothing there answers. Within a
  // router, routes are tried in the order they were added.
  RouterTest() {
    // Added on the root, so it wraps the handlers of both branches; "inner" below wraps only
    // restricted routes.
    router_.Use(Tracer("outer"));
    mux::Router& pub = router_.PathPrefix("/").Subrouter();
    pub.HandleFunc("/livez", Answer("livez")).Methods("GET", "HEAD");
    pub.PathPrefix("/tap").Subrouter().HandleFunc("/v1/hand", Answer("hand")).Methods("POST");

    mux::Router& restricted = router_.PathPrefix("/").Subrouter();
    restricted.Use(Tracer("inner"));
    restricted.PathPrefix("/admin")
        .Subrouter()
        .HandleFunc("/v1/api/permission/group/{groupName}/resources", Answer("resources"))
        .Methods("GET")
        .Name("view_permission_group_resources");
    restricted.HandleFunc("/", Answer("index")).Methods("GET");
    mux::Router& reg = restricted.PathPrefix("/registry").Subrouter();
    reg.HandleFunc("/vm", Answer("list")).Methods({"GET"}).Name("list_vms");
    // The method is written in lower case, yet POST requests reach this route and Walk reports
    // "POST", so method names are upper-cased when set.
    reg.HandleFunc("/vm", Answer("push")).Methods("post").Name("push_vm");
    reg.HandleFunc("/status", Answer("status"));
    restricted.PathPrefix("/download")
        .Subrouter()
        .HandleFunc("/{path:.*}", Answer("download"))
        .Methods("GET", "HEAD")
        .Name("pull_vm");
    // A nested "/" prefix; the route's template still reads "/log/{service}" with no doubled
    // slash, as the Walk test shows.
    restricted.PathPrefix("/").Subrouter().HandleFunc("/log/{service}", Answer("log"));
    restricted.HandleFunc("/v1/apikey", Answer("apikey")).Methods("GET");
  }

  // Appends "name(route name) " to trace_ before calling on. CurrentRoute is read at request time,
  // so the route the router chose is already attached. An unnamed route shows as "()", while "?"
  // would mean that no route was attached.
  mux::Middleware Tracer(std::string name) {
    return [this, name](http::Handler next) -> http::Handler {
      return [this, name, next](http::ResponseWriter& w, http::Request& r) {
        const mux::Route* route = mux::CurrentRoute(r);
        trace_ += name + "(" + (route ? route->GetName() : "?") + ") ";
        next(w, r);
      };
    };
  }

  http::ResponseRecorder Serve(std::string_view method, std::string_view target) {
    http::ResponseRecorder rec;
    http::Request req = http::NewRequest(method, target);
    router_(rec, req);
    return rec;
  }

  mux::Router router_;
  std::string trace_;
};

TEST_F(RouterTest, RoutesRequests) {
  struct Case {
    std::string method, target;
    int code;
    std::string body;
  };
  // The router writes this exact body for an unmatched path, and the check at the end adds its
  // text/plain Content-Type.
  const std::string not_found = "404 page not found\n";
  const Case cases[] = {
      {"GET", "/livez", 200, "livez"},
      {"HEAD", "/livez", 200, "livez"},
      {"POST", "/tap/v1/hand", 200, "hand"},
      {"GET", "/", 200, "index"},
      {"GET", "/registry/vm", 200, "list"},
      {"POST", "/registry/vm", 200, "push"},
      {"GET", "/registry/vm?tag=x", 200, "list"},
      {"PUT", "/registry/status", 200, "status"},  // a route without methods takes any
      // Variables, with the default pattern and with ".*".
      {"GET", "/admin/v1/api/permission/group/admins/resources", 200, "resources groupName=admins"},
      {"GET", "/admin/v1/api/permission/group/a/b/resources", 404, not_found},
      {"GET", "/download/images_dir/a.img", 200, "download path=images_dir/a.img"},
      {"GET", "/download/", 200, "download path="},
      {"GET", "/download", 404, not_found},
      // Falling through sub-routers that hold no matching route.
      {"GET", "/log/registry", 200, "log service=registry"},
      {"GET", "/v1/apikey", 200, "apikey"},
      // A trailing slash is part of the path.
      {"GET", "/registry/vm/", 404, not_found},
      {"GET", "/livez/", 404, not_found},
      {"GET", "/nothing", 404, not_found},
      // The path matched, the method did not.
      {"DELETE", "/registry/vm", 405, ""},
      {"HEAD", "/registry/vm", 405, ""},
      {"GET", "/tap/v1/hand", 405, ""},
      {"POST", "/livez", 405, ""},
  };
  // A 405 has an empty body, unlike a 404. The admin case with "a/b" fails because the default
  // variable pattern stops at a slash. "/download" fails because the template needs a slash after
  // the prefix.
  for (const auto& c : cases) {
    http::ResponseRecorder rec = Serve(c.method, c.target);
    EXPECT_EQ(rec.Code, c.code) << c.method << " " << c.target;
    EXPECT_EQ(rec.Body, c.body) << c.method << " " << c.target;
  }
  http::ResponseRecorder nf = Serve("GET", "/nothing");
  EXPECT_EQ(nf.ResultHeader().Get("Content-Type"), "text/plain; charset=utf-8");
}

// Unclean paths never reach a handler: the router answers 301 with the cleaned path in Location,
// keeping the query string and percent escapes, and sends an empty body. A trailing slash is kept
// only when the last element was a real name, so "/registry/x/../vm/" keeps it while
// "/registry/vm/." loses it.
TEST_F(RouterTest, UncleanPathsAreRedirected) {
  struct Case {
    std::string target, location;
  };
  const Case cases[] = {
      {"/registry//vm?tag=a&x=1", "/registry/vm?tag=a&x=1"},
      {"/registry/./vm", "/registry/vm"},
      {"/registry/x/../vm/", "/registry/vm/"},
      {"/../..", "/"},
      {"//", "/"},
      {"/a%20b//c", "/a%20b/c"},
      {"/registry/vm/.", "/registry/vm"},
      {"/registry/vm/..", "/registry"},
      {"/./", "/"},
  };
  for (const auto& c : cases) {
    http::ResponseRecorder rec = Serve("GET", c.target);
    EXPECT_EQ(rec.Code, 301) << c.target;
    EXPECT_EQ(rec.ResultHeader().Get("Location"), c.location) << c.target;
    EXPECT_EQ(rec.Body, "") << c.target;
  }
  // No middleware ran, since tracing runs only for a matched route and none of these requests
  // matched one.
  EXPECT_EQ(trace_, "");
  // Dots inside a name are not path elements of their own.
  for (const char* clean : {"/download/.hidden", "/download/a..b/..c", "/download/x./"}) {
    EXPECT_EQ(Serve("GET", clean).Code, 200) << clean;
  }
}

TEST_F(RouterTest, MiddlewareWrapsARouteOnceUntilTheTreeChanges) {
  int wraps = 0;
  std::string seen;
  auto counting = [&](std::string name) -> mux::Middleware {
    return [&, name](http::Handler next) -> http::Handler {
      ++wraps;
      return [&, name, next](http::ResponseWriter& w, http::Request& r) {
        seen += name + " ";
        next(w, r);
      };
    };
  };
  router_.Use(counting("a"));
  // Three requests to one route and one to another give two wraps but four runs, because each
  // route's wrapped handler is kept and reused.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Serve("GET", "/registry/vm").Body, "list");
  Serve("GET", "/livez");
  EXPECT_EQ(wraps, 2);  // once for each route served
  EXPECT_EQ(seen, "a a a a ");

  // Middleware added, or a handler replaced, after serving began is in force for the next request.
  router_.Use(counting("b"));
  seen.clear();
  Serve("GET", "/registry/vm");
  EXPECT_EQ(seen, "a b ");
  // A handler replaced through Walk also takes effect on the next request, and the new handler is
  // still wrapped by both "a" and "b".
  ASSERT_FALSE(router_.Walk([](mux::Route& route, mux::Router&, const std::vector<mux::Route*>&) {
    if (route.GetName() == "list_vms") route.Handler(Answer("replaced"));
    return errors::Error();
  }));
  seen.clear();
  EXPECT_EQ(Serve("GET", "/registry/vm").Body, "replaced");
  EXPECT_EQ(seen, "a b ");
}

TEST_F(RouterTest, MiddlewareRunsOnlyForMatchedRoutes) {
  Serve("GET", "/registry/vm");
  EXPECT_EQ(trace_, "outer(list_vms) inner(list_vms) ");
  trace_.clear();
  Serve("GET", "/livez");  // the public branch has no middleware of its own
  EXPECT_EQ(trace_, "outer() ");
  trace_.clear();
  Serve("GET", "/nothing");
  Serve("DELETE", "/registry/vm");
  EXPECT_EQ(trace_, "");
}

TEST_F(RouterTest, CurrentRouteGivesNameAndTemplate) {
  std::string seen;
  // Reads the route without a check; middleware runs only once a route has matched, so one is
  // attached.
  router_.Use([&](http::Handler next) -> http::Handler {
    return [&, next](http::ResponseWriter& w, http::Request& r) {
      const mux::Route* route = mux::CurrentRoute(r);
      seen = route->GetName() + " " + route->GetPathTemplate().value();
      next(w, r);
    };
  });
  Serve("HEAD", "/download/a/b");
  EXPECT_EQ(seen, "pull_vm /download/{path:.*}");
  http::Request unrouted = http::NewRequest("GET", "/");
  // A request that never went through the router has no route attached, so CurrentRoute gives
  // null.
  EXPECT_EQ(mux::CurrentRoute(unrouted), nullptr);
}

// Walk visits each route before the routes of its sub-router, in the order they were added.
// ancestors holds the enclosing prefix routes, so its size is the depth. Prefix routes are visited
// too and have no methods.
TEST_F(RouterTest, WalkVisitsRoutesDepthFirstInOrder) {
  std::vector<std::string> seen;
  ASSERT_FALSE(router_.Walk([&](mux::Route& route, mux::Router&,
                                const std::vector<mux::Route*>& ancestors) -> errors::Error {
    auto methods = route.GetMethods();
    seen.push_back(std::to_string(ancestors.size()) + " " + route.GetPathTemplate().value() +
                   (methods ? " " + methods->front() : ""));
    return {};
  }));
  const std::vector<std::string> want = {
      "0 /",
      "1 /livez GET",
      "1 /tap",
      "2 /tap/v1/hand POST",
      "0 /",
      "1 /admin",
      "2 /admin/v1/api/permission/group/{groupName}/resources GET",
      "1 / GET",
      "1 /registry",
      "2 /registry/vm GET",
      "2 /registry/vm POST",
      "2 /registry/status",
      "1 /download",
      "2 /download/{path:.*} GET",
      "1 /",
      "2 /log/{service}",
      "1 /v1/apikey GET",
  };
  EXPECT_EQ(seen, want);

  // An error ends the walk and is returned; handlers can be replaced during the walk.
  int visited = 0;
  errors::Error stop = errors::New("stop");
  EXPECT_EQ(router_.Walk([&](mux::Route& route, mux::Router&, const std::vector<mux::Route*>&) {
    if (route.GetName() == "list_vms") {
      route.Handler(Answer("wrapped"));
      return stop;
    }
    ++visited;
    return errors::Error();
  }),
            stop);
  // The nine entries before "2 /registry/vm GET" in want are counted. The walk stops on list_vms,
  // which is not counted, and returns the callback's error as it was given.
  EXPECT_EQ(visited, 9);
  EXPECT_EQ(Serve("GET", "/registry/vm").Body, "wrapped");
}

TEST(Route, MatchChecksPathAndMethod) {
  mux::Router router;
  mux::Route& route = router.HandleFunc("/registry/vm/{id}", Answer("vm")).Methods("GET");
  mux::RouteMatch match;
  EXPECT_TRUE(route.Match(http::NewRequest("GET", "/registry/vm/a1"), match));
  EXPECT_EQ(match.Route, &route);
  EXPECT_EQ(match.Vars.at("id"), "a1");
  EXPECT_FALSE(match.MatchErr);

  mux::RouteMatch wrong_method;
  EXPECT_FALSE(route.Match(http::NewRequest("POST", "/registry/vm/a1"), wrong_method));
  EXPECT_EQ(wrong_method.MatchErr, mux::ErrMethodMismatch);

  mux::RouteMatch wrong_path;
  EXPECT_FALSE(route.Match(http::NewRequest("GET", "/registry/vm"), wrong_path));
  // A single route that misses the path leaves MatchErr empty; only the Router reports
  // ErrNotFound, when none of its routes match.
  EXPECT_FALSE(wrong_path.MatchErr);
  EXPECT_FALSE(router.Match(http::NewRequest("GET", "/x"), wrong_path));
  EXPECT_EQ(wrong_path.MatchErr, mux::ErrNotFound);
}

// Routes are tried in the order added, and a variable must match its whole segment: "/vm/4x" fails
// "[0-9]+" and falls through to "/vm/{name}".
TEST(Route, VariablePatterns) {
  mux::Router router;
  router.HandleFunc("/vm/{id:[0-9]+}", Answer("number"));
  router.HandleFunc("/vm/{name}/v/{tag:v[0-9]+|latest}", Answer("tagged"));
  router.HandleFunc("/vm/{name}", Answer("name"));
  router.HandleFunc("/files/{path:.*}", Answer("file"));
  router.HandleFunc("/dots/a.b", Answer("literal"));
  struct Case {
    std::string path;
    int code;
    std::string body;
  };
  const Case cases[] = {
      {"/vm/42", 200, "number id=42"},
      {"/vm/4x", 200, "name name=4x"},
      {"/vm/x/v/v2", 200, "tagged name=x tag=v2"},
      {"/vm/x/v/latest", 200, "tagged name=x tag=latest"},
      {"/vm/x/v/w2", 404, "404 page not found\n"},
      {"/files/a/b c", 200, "file path=a/b c"},
      {"/files/a\nb", 404, "404 page not found\n"},  // "." stops at a newline
      {"/dots/aXb", 404, "404 page not found\n"},    // literal text is quoted
      {"/vm/42\n", 200, "name name=42\n"},           // the end is the very end, not a final newline
  };
  for (const auto& c : cases) {
    http::ResponseRecorder rec;
    http::Request req = http::NewRequest("GET", "/");
    // The path is set directly on the URL, so characters such as a newline or a space are used as
    // given rather than parsed from a target.
    req.URL.Path = c.path;
    router(rec, req);
    EXPECT_EQ(rec.Code, c.code) << c.path;
    EXPECT_EQ(rec.Body, c.body) << c.path;
  }
}

// Each build error is kept on its own route and read back with GetError, and a route that failed
// has no template.
TEST(Route, BuildErrorsStayWithTheRoute) {
  mux::Router router;
  struct Case {
    mux::Route* route;
    std::string error;
  };
  const Case cases[] = {
      {&router.HandleFunc("/{a", Answer("x")), R"(mux: unbalanced braces in "/{a")"},
      {&router.HandleFunc("/{:x}", Answer("x")), R"(mux: missing name or pattern in "{:x}")"},
      {&router.HandleFunc("/{id:(a|b)}", Answer("x")),
       "mux: route /{id:(a|b)} contains capture groups in its regexp. Only non-capturing groups "
       "are accepted: e.g. (?:pattern) instead of (pattern)"},
      {&router.HandleFunc("x", Answer("x")), R"(mux: path must start with a slash, got "x")"},
      {&router.HandleFunc("/named", Answer("x")).Name("a").Name("b"),
       R"(mux: route already has name "a", can't set "b")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.route->GetError().Message(), c.error);
    EXPECT_FALSE(c.route->GetPathTemplate().has_value());
  }
  http::ResponseRecorder rec;
  http::Request req = http::NewRequest("GET", "/named");
  router(rec, req);
  // The path "/named" was itself valid, but the route failed on its second name and so serves
  // nothing.
  EXPECT_EQ(rec.Code, 404);

  auto& plain = router.HandleFunc("/plain", Answer("x"));
  // With no methods set, GetMethods returns an error rather than an empty list, and an unnamed
  // route gives an empty name.
  EXPECT_EQ(plain.GetMethods().error().Message(), "mux: route doesn't have methods");
  EXPECT_EQ(plain.GetName(), "");
}

}  // namespace
