/*
 * Checks the order in which chained middleware runs, and how RecoverHandler, CorsHandler and
 * JsonHeader shape responses, using recorded requests.
 */
#include "registry/http_common/middleware.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "kivoCloud/middleware/chain.h"
#include "platform/http/abort.h"
#include "platform/http/recorder.h"
#include "platform/http/request.h"

namespace {

using kivoCloud::middleware::Middleware;

// Records its name before calling the next handler, so the trace shows the order in which the
// layers are entered.
Middleware Tag(std::vector<std::string>& trace, std::string name) {
  return [&trace, name](http::Handler next) -> http::Handler {
    return [&trace, name, next](http::ResponseWriter& w, http::Request& r) {
      trace.push_back(name);
      next(w, r);
    };
  };
}

TEST(Chain, FirstFunctionIsOutermost) {
  std::vector<std::string> trace;
  auto chain = kivoCloud::middleware::NewChain({Tag(trace, "a"), Tag(trace, "b")});
  // Append adds c inside b, so the handler is reached through a, b and c in that order.
  chain.Append(Tag(trace, "c"));
  http::Handler h =
      chain.Handler([&](http::ResponseWriter&, http::Request&) { trace.push_back("handler"); });
  http::ResponseRecorder w;
  auto r = http::NewRequest("GET", "/");
  h(w, r);
  EXPECT_EQ(trace, (std::vector<std::string>{"a", "b", "c", "handler"}));
}

TEST(RecoverHandler, AnswersInternalErrorAndKeepsSentStatus) {
  struct Case {
    const char* name;
    http::Handler handler;
    int want_code;
    std::string want_body;
  };
  const std::string internal = R"({"status":"FAIL","message":"Internal server error","body":null})"
                               "\n";
  // RecoverHandler catches any thrown value, including the int 42, not just std::exception. Before
  // anything is written it answers 500 with the JSON FAIL body. Once 200 has been sent, the status
  // stays 200 and the same JSON is appended after "partial". AbortHandler is swallowed with
  // nothing written, leaving the recorder's 200 and an empty body.
  const Case cases[] = {
      {"throws before writing",
       [](http::ResponseWriter&, http::Request&) { throw std::runtime_error("boom"); }, 500,
       internal},
      {"throws after 200",
       [](http::ResponseWriter& w, http::Request&) {
         w.WriteHeader(200);
         (void)w.Write("partial");
         throw 42;
       },
       200, "partial" + internal},
      {"aborts silently", [](http::ResponseWriter&, http::Request&) { throw http::AbortHandler(); },
       200, ""},
  };
  for (const auto& c : cases) {
    http::ResponseRecorder w;
    auto r = http::NewRequest("GET", "/registry/vm");
    http_common::RecoverHandler(c.handler)(w, r);
    EXPECT_EQ(w.Code, c.want_code) << c.name;
    EXPECT_EQ(w.Body, c.want_body) << c.name;
  }
}

TEST(HeaderMiddleware, CorsAddsAndJsonSets) {
  http::ResponseRecorder w;
  w.Header().Add("Access-Control-Allow-Origin", "https://example.com");
  w.Header().Set("Content-Type", "text/plain");
  auto r = http::NewRequest("GET", "/");
  // CorsHandler adds "*" next to the Allow-Origin value already present, while JsonHeader replaces
  // the existing Content-Type.
  http_common::CorsHandler(http_common::JsonHeader([](http::ResponseWriter&, http::Request&) {}))(
      w, r);
  EXPECT_EQ(w.Header().Values("Access-Control-Allow-Origin"),
            (std::vector<std::string>{"https://example.com", "*"}));
  EXPECT_EQ(w.Header().Get("Content-Type"), "application/json");
}

}  // namespace
