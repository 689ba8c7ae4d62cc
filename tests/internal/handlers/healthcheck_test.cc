/*
 * Checks that the probes follow the flags of one Health object, and that the index page lists the
 * routes as HTML. Each probe answers 200 when its flag is set and 503 when it is not, with an
 * empty body and no-store caching either way.
 */
#include "internal/handlers/healthcheck.h"

#include <gtest/gtest.h>

#include "internal/handlers/index.h"
#include "platform/http/recorder.h"
#include "platform/mux/mux.h"

namespace {

TEST(Healthcheck, ProbesFollowTheFlags) {
  internal::health::Health health;
  health.SetLivez(true);
  auto router = mux::NewRouter();
  internal::handlers::NewHealthcheckHandler(health).RegisterRoutes(*router);

  auto probe = [&](const char* method, const char* path) {
    http::ResponseRecorder w;
    auto r = http::NewRequest(method, path);
    router->ServeHTTP(w, r);
    EXPECT_EQ(w.Body, "");
    EXPECT_EQ(w.Header().Get("Cache-Control"), "no-store, must-revalidate");
    return w.Code;
  };
  EXPECT_EQ(probe("GET", "/livez"), 200);
  // The ready flag is not yet set, so even HEAD gets 503.
  EXPECT_EQ(probe("HEAD", "/readyz"), 503);
  health.SetReadyz(true);
  EXPECT_EQ(probe("HEAD", "/readyz"), 200);
  EXPECT_EQ(probe("GET", "/readyz"), 200);
}

TEST(Index, ListsTheRoutesAsHtml) {
  http::ResponseRecorder w;
  auto r = http::NewRequest("GET", "/");
  internal::handlers::Index(w, r);
  EXPECT_EQ(w.Header().Get("Content-Type"), "text/html");
  EXPECT_NE(w.Body.find("<title>Title</title>"), std::string::npos);
  EXPECT_NE(w.Body.find("<b>/registry/v2/vm</b><br>accept methods: GET"), std::string::npos);
}

}  // namespace
