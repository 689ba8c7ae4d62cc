/*
 * Unit tests for the HTTP value types: header maps with canonical, case-insensitive keys,
 * request-target and query parsing with their escape rules, Basic credentials and cookies read
 * from a request, and the plain-text error helpers observed through a ResponseRecorder. Each test
 * builds its inputs directly and needs no server or network.
 */
#include "platform/http/http.h"

#include <gtest/gtest.h>

#include "platform/http/recorder.h"

namespace http {
namespace {

// Add appends under the canonical key, so both values share Content-Type and Get returns the
// first; Set replaces every value.
TEST(HeaderTest, KeysAreCaseInsensitiveAndCanonical) {
  Header h;
  h.Add("content-type", "a");
  h.Add("CONTENT-TYPE", "b");
  h.Set("x-forwarded-for", "c");
  EXPECT_EQ(h.Get("Content-Type"), "a");
  EXPECT_EQ(h.Values("content-Type"), (std::vector<std::string>{"a", "b"}));
  std::vector<std::string> keys;
  for (const auto& [key, values] : h) keys.push_back(key);
  // Iteration yields each canonical key once, here in alphabetical order.
  EXPECT_EQ(keys, (std::vector<std::string>{"Content-Type", "X-Forwarded-For"}));
  h.Set("Content-type", "z");
  EXPECT_EQ(h.Values("content-type"), std::vector<std::string>{"z"});
  h.Del("CONTENT-type");
  EXPECT_FALSE(h.Has("Content-Type"));
  EXPECT_EQ(h.Get("Content-Type"), "");
  // Keys that are not tokens are kept as given.
  EXPECT_EQ(CanonicalHeaderKey("foo bar"), "foo bar");
  // Each dash-separated word gets an upper-case first letter and a lower-case rest.
  EXPECT_EQ(CanonicalHeaderKey("ssl-client-CERT"), "Ssl-Client-Cert");
}

TEST(URLTest, ParsesRequestTargets) {
  struct Case {
    std::string target, path, raw_query, host;
  } cases[] = {
      {"/a/b?x=1&y=2", "/a/b", "x=1&y=2", ""},
      {"/a%2Fb%20c", "/a/b c", "", ""},
      {"http://h:8080/p?q", "/p", "q", "h:8080"},
      {"/plus+stays", "/plus+stays", "", ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.target);
    auto url = ParseRequestURI(tc.target);
    ASSERT_TRUE(url.has_value());
    EXPECT_EQ(url->Path, tc.path);
    EXPECT_EQ(url->RawQuery, tc.raw_query);
    EXPECT_EQ(url->Host, tc.host);
  }
  // RequestURI rebuilds from the escaped form, so %2F does not turn into a path separator.
  EXPECT_EQ(ParseRequestURI("/a%2Fb?x").value().RequestURI(), "/a%2Fb?x");
  // A bad escape and a target with neither a leading slash nor a scheme are rejected.
  EXPECT_FALSE(ParseRequestURI("/bad%zz").has_value());
  EXPECT_FALSE(ParseRequestURI("relative").has_value());
}

TEST(URLTest, QueryDecodingAndEncoding) {
  // In queries + decodes to a space; keys with an empty or absent value are still present.
  Values v = ParseQuery("a=1&a=2&b=x+y%21&empty=&novalue&=k");
  EXPECT_EQ(v.Map().at("a"), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(v.Get("b"), "x y!");
  EXPECT_TRUE(v.Has("empty"));
  EXPECT_TRUE(v.Has("novalue"));
  EXPECT_EQ(v.Get("missing"), "");

  errors::Error err;
  // A bad pair is dropped and reported through err while the good pairs are kept.
  Values partial = ParseQuery("ok=1&bad=%zz&semi=1;x=2", &err);
  EXPECT_EQ(partial.Get("ok"), "1");
  EXPECT_FALSE(partial.Has("bad"));
  EXPECT_EQ(err.Message(), "invalid URL escape \"%zz\"");

  EXPECT_EQ(QueryUnescape("%4").error().Message(), "invalid URL escape \"%4\"");
  EXPECT_EQ(QueryEscape("a b/c&d"), "a+b%2Fc%26d");
  EXPECT_EQ(PathEscape("a b/c"), "a%20b%2Fc");
  Values enc;
  enc.Add("z", "1 2");
  enc.Add("a", "&");
  // Encode sorts keys and escapes values as in queries.
  EXPECT_EQ(enc.Encode(), "a=%26&z=1+2");
}

TEST(RequestTest, BasicAuthAndCookies) {
  Request r = NewRequest("GET", "/x?id=7");
  EXPECT_EQ(r.FormValue("id"), "7");
  EXPECT_FALSE(r.BasicAuth().has_value());
  // The password may contain a colon; only the first colon separates the user name.
  r.SetBasicAuth("root", "pa:ss");
  auto creds = r.BasicAuth();
  ASSERT_TRUE(creds.has_value());
  EXPECT_EQ(creds->Username, "root");
  EXPECT_EQ(creds->Password, "pa:ss");
  // Each malformed or non-Basic value yields no credentials.
  for (std::string bad : {"Basic !!!", "Basic cm9vdA==", "Bearer cm9vdDp4"}) {
    r.Header.Set("Authorization", bad);
    EXPECT_FALSE(r.BasicAuth().has_value()) << bad;
  }
  r.Header.Set("Authorization", "basic cm9vdDp4");  // scheme case does not matter
  EXPECT_EQ(r.BasicAuth().value().Password, "x");

  // Cookie values come back raw, without unescaping, but surrounding double quotes are removed.
  r.Header.Add("Cookie", "a=1; basic=cm9v%3D; q=\"quoted\"");
  EXPECT_EQ(r.Cookie("basic").value(), "cm9v%3D");
  EXPECT_EQ(r.Cookie("q").value(), "quoted");
  EXPECT_FALSE(r.Cookie("nope").has_value());
}

TEST(ErrorTest, WritesPlainTextWithNewlineAndStatusTexts) {
  ResponseRecorder w;
  // Error drops a Content-Length set before it, since that length described another body.
  w.Header().Set("Content-Length", "99");
  Error(w, "bad thing", StatusConflict);
  EXPECT_EQ(w.Code, 409);
  EXPECT_EQ(w.Body, "bad thing\n");
  EXPECT_EQ(w.ResultHeader().Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(w.ResultHeader().Get("X-Content-Type-Options"), "nosniff");
  EXPECT_FALSE(w.ResultHeader().Has("Content-Length"));

  ResponseRecorder nf;
  Request r = NewRequest("GET", "/");
  NotFound(nf, r);
  EXPECT_EQ(nf.Code, 404);
  EXPECT_EQ(nf.Body, "404 page not found\n");

  EXPECT_EQ(StatusText(416), "Requested Range Not Satisfiable");
  EXPECT_EQ(StatusText(507), "Insufficient Storage");
  // Unknown codes have empty text.
  EXPECT_EQ(StatusText(999), "");
}

}  // namespace
}  // namespace http
