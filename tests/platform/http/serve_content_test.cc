/*
 * Checks ServeContent, which answers a request from a reader that holds the content, against byte
 * ranges, conditional headers, HEAD, multipart answers, content types taken from the name, and
 * real connections. Most tests go through Serve, which builds a request to a fixed path, sets
 * Content-Type (and Etag when one is given) on a ResponseRecorder the way a handler would, and
 * returns the recorded status, header and body. Table-driven tests loop with SCOPED_TRACE so a
 * failure names its case. The last two tests run a TestServer and talk to it over a socket, to
 * check the bytes of a file and that a dropped download leaves the server serving.
 */
#include "platform/http/serve_content.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "platform/http/multipart.h"
#include "platform/http/recorder.h"
#include "platform/http/server_test_util.h"
#include "testutil/temp_dir.h"

namespace http {
namespace {

namespace bhttp = boost::beast::http;

// What the recorder captured: the status, the header as sent, and the body bytes.
struct Answer {
  int code;
  Header header;
  std::string body;
};

// The preset Content-Type keeps ServeContent from choosing one from the name. An empty etag sets
// no Etag, and the default modtime leaves the dates unchecked (see
// WithoutModificationTimeNoLastModifiedAndNoConditions).
Answer Serve(std::string method, Header request_header, std::string content, Time modtime = {},
             std::string etag = "") {
  Request r = NewRequest(method, "/download/a.img");
  r.Header = std::move(request_header);
  ResponseRecorder w;
  w.Header().Set("Content-Type", "application/octet-stream");
  if (!etag.empty()) w.Header().Set("Etag", etag);
  StringReader reader(std::move(content));
  // The size is -1, yet the answers below still report the full length (for example "bytes
  // 0-4/10"), so the length comes from the reader.
  ServeContent(w, r, "a.img", -1, reader, modtime);
  return {w.Code, w.ResultHeader(), w.Body};
}

TEST(ServeContentTest, RangeHeaders) {
  struct Case {
    std::string range;
    int code;
    std::string content_range;  // "" when absent
    std::string body;
  } cases[] = {
      {"", 200, "", "abcdefghij"},
      {"bytes=0-4", 206, "bytes 0-4/10", "abcde"},
      {"bytes=5-", 206, "bytes 5-9/10", "fghij"},
      {"bytes=-3", 206, "bytes 7-9/10", "hij"},
      {"bytes=-30", 206, "bytes 0-9/10", "abcdefghij"},
      {"bytes=8-100", 206, "bytes 8-9/10", "ij"},
      {"bytes= 1-2 ,", 206, "bytes 1-2/10", "bc"},
      {"bytes=0-9,0-9", 200, "", "abcdefghij"},  // more than the content: all of it
      {"bytes=10-", 416, "bytes */10", "invalid range: failed to overlap\n"},
      {"bytes=10-,20-30", 416, "bytes */10", "invalid range: failed to overlap\n"},
      {"bytes=-0", 416, "bytes */10", "invalid range: failed to overlap\n"},
      {"bytes=5-2", 416, "", "invalid range\n"},
      {"bytes=--1", 416, "", "invalid range\n"},
      {"bytes=1", 416, "", "invalid range\n"},
      {"bytes=a-b", 416, "", "invalid range\n"},
      {"bytes=-", 416, "", "invalid range\n"},
      {"items=0-1", 416, "", "invalid range\n"},
      {"bytes=0-1,x", 416, "", "invalid range\n"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.range);
    Header h;
    // With no Range header at all, the first case gets the plain 200.
    if (!tc.range.empty()) h.Set("Range", tc.range);
    Answer a = Serve("GET", h, "abcdefghij");
    EXPECT_EQ(a.code, tc.code);
    EXPECT_EQ(a.header.Get("Content-Range"), tc.content_range);
    EXPECT_EQ(a.body, tc.body);
    // A 416 body is an error text, so only the other answers are checked for Accept-Ranges and for
    // a Content-Length equal to the bytes sent (5 for "bytes=0-4").
    if (tc.code != 416) {
      EXPECT_EQ(a.header.Get("Accept-Ranges"), "bytes");
      EXPECT_EQ(a.header.Get("Content-Length"), std::to_string(tc.body.size()));
    }
  }
}

// With zero bytes nothing can overlap. Even a list holding "0-0" and a suffix is unsatisfiable,
// and the total is reported as 0.
TEST(ServeContentTest, NoRangeOfEmptyContentIsSatisfiable) {
  for (const char* range : {"bytes=-1", "bytes=0-0,-1,50-"}) {
    SCOPED_TRACE(range);
    Header h;
    h.Set("Range", range);
    Answer a = Serve("GET", h, "");
    EXPECT_EQ(a.code, 416);
    EXPECT_EQ(a.header.Get("Content-Range"), "bytes */0");
  }
}

// The lengths of overlapping ranges of a huge file add up past what 64 bits hold.
TEST(ServeContentTest, OverlappingRangesOfAHugeFileAreTheWholeFile) {
  // The four ranges are 2^62-5, 2^62-2, 300 and 5 bytes long. Their sum is 2^63+293, which is past
  // INT64_MAX. The expected answer is a 200 with the whole size, not a wrapped count. "5 -" also
  // shows that a blank before the dash is accepted.
  const int64_t size = int64_t{1} << 62;
  Request r = NewRequest("HEAD", "/download/a.img");
  r.Header.Set("Range", "bytes=5 -, 2-, -300,-5");
  ResponseRecorder w;
  StringReader unread("");
  // The size is given explicitly because the reader is empty, and HEAD keeps the body out of the
  // answer.
  ServeContent(w, r, "a.img", size, unread);
  EXPECT_EQ(w.Code, 200);
  EXPECT_EQ(w.ResultHeader().Get("Content-Length"), std::to_string(size));
}

// Below, 100 ranges still get a 206, while 101 or more get a 200 with the whole content.
TEST(ServeContentTest, ManyRangesAreAnsweredWithTheWholeContent) {
  std::string content(1000, 'x');
  for (int count : {100, 101, 10000}) {
    SCOPED_TRACE(count);
    std::string spec = "bytes=";
    for (int i = 0; i < count; ++i)
      spec += (i ? "," : "") + std::to_string(i % 1000) + "-" + std::to_string(i % 1000);
    Header h;
    h.Set("Range", spec);
    Answer a = Serve("GET", h, content);
    EXPECT_EQ(a.code, count <= 100 ? 206 : 200);
    // Bounds the multipart framing: 100 one-byte parts must stay under 20000 bytes, about 200
    // bytes per part.
    EXPECT_LT(a.body.size(), 20 * content.size());
  }
}

// Serve passes no modification time here, so the If-Range date has nothing to match, and the range
// is dropped in favour of the full 200.
TEST(ServeContentTest, IfRangeWithoutValidatorsSendsEverything) {
  Header h;
  h.Set("Range", "bytes=0-1");
  h.Set("If-Range", "Wed, 21 Oct 2015 07:28:00 GMT");
  Answer a = Serve("GET", h, "abcdefghij");
  EXPECT_EQ(a.code, 200);
  EXPECT_EQ(a.body, "abcdefghij");
}

TEST(ServeContentTest, ConditionalHeadersAgainstModificationTimeAndETag) {
  // 2015-10-21 07:28:00 UTC, with a fraction that the second-granular dates must ignore.
  const Time modtime =
      std::chrono::system_clock::from_time_t(1445412480) + std::chrono::milliseconds(700);
  // The same second as modtime, which drops the 700 ms fraction; before and after are one second
  // off on either side.
  const std::string at = "Wed, 21 Oct 2015 07:28:00 GMT";
  const std::string before = "Wed, 21 Oct 2015 07:27:59 GMT";
  const std::string after = "Wednesday, 21-Oct-15 07:28:01 GMT";  // RFC 850 form
  struct Case {
    std::string name;
    std::string method;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string etag;  // set by the handler
    int code;
    std::string body;
  };
  // Rules shown by these cases. If-Match is compared strongly and beats If-Unmodified-Since.
  // If-None-Match is compared weakly, gives 412 on POST, and once present makes If-Modified-Since
  // ignored. If-Range needs an exact date or a strong tag, and a weak tag never satisfies it, even
  // when it is equal.
  const std::vector<Case> cases = {
      {"no conditions", "GET", {}, "", 200, "abcdefghij"},
      {"modified since: not modified", "GET", {{"If-Modified-Since", at}}, "", 304, ""},
      {"modified since: asctime form",
       "GET",
       {{"If-Modified-Since", "Wed Oct 21 07:28:00 2015"}},
       "",
       304,
       ""},
      {"modified since: modified", "GET", {{"If-Modified-Since", before}}, "", 200, "abcdefghij"},
      {"modified since: bad date ignored",
       "GET",
       {{"If-Modified-Since", "yesterday"}},
       "",
       200,
       "abcdefghij"},
      {"modified since: only GET and HEAD",
       "POST",
       {{"If-Modified-Since", at}},
       "",
       200,
       "abcdefghij"},
      {"unmodified since: holds", "GET", {{"If-Unmodified-Since", after}}, "", 200, "abcdefghij"},
      {"unmodified since: fails", "GET", {{"If-Unmodified-Since", before}}, "", 412, ""},
      {"if-match without a tag fails", "GET", {{"If-Match", "\"x\""}}, "", 412, ""},
      {"if-match star", "GET", {{"If-Match", "*"}}, "", 200, "abcdefghij"},
      {"if-match wins over unmodified-since",
       "GET",
       {{"If-Match", "\"v1\""}, {"If-Unmodified-Since", before}},
       "\"v1\"",
       200,
       "abcdefghij"},
      {"if-match is strong", "GET", {{"If-Match", "W/\"v1\""}}, "W/\"v1\"", 412, ""},
      {"if-none-match weak match",
       "GET",
       {{"If-None-Match", "\"a\", W/\"v1\""}},
       "\"v1\"",
       304,
       ""},
      {"if-none-match on POST", "POST", {{"If-None-Match", "*"}}, "", 412, ""},
      {"if-none-match miss ignores modified-since",
       "GET",
       {{"If-None-Match", "\"v2\""}, {"If-Modified-Since", at}},
       "\"v1\"",
       200,
       "abcdefghij"},
      {"if-range date matches", "GET", {{"Range", "bytes=0-1"}, {"If-Range", at}}, "", 206, "ab"},
      {"if-range date differs",
       "GET",
       {{"Range", "bytes=0-1"}, {"If-Range", before}},
       "",
       200,
       "abcdefghij"},
      {"if-range strong tag",
       "GET",
       {{"Range", "bytes=2-3"}, {"If-Range", "\"v1\""}},
       "\"v1\"",
       206,
       "cd"},
      {"if-range weak tag never holds",
       "GET",
       {{"Range", "bytes=2-3"}, {"If-Range", "W/\"v1\""}},
       "W/\"v1\"",
       200,
       "abcdefghij"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Header h;
    for (const auto& [k, v] : c.headers) h.Set(k, v);
    Answer a = Serve(c.method, h, "abcdefghij", modtime, c.etag);
    EXPECT_EQ(a.code, c.code);
    EXPECT_EQ(a.body, c.body);
    // A 304 must drop the Content-Type that Serve preset, and must carry no length.
    if (a.code == 304) {
      EXPECT_FALSE(a.header.Has("Content-Type"));
      EXPECT_FALSE(a.header.Has("Content-Length"));
    }
    // Last-Modified is the whole-second "at" in every answer, except a 304 that has an Etag, which
    // is left unchecked.
    if (a.code != 304 || c.etag.empty()) {
      EXPECT_EQ(a.header.Get("Last-Modified"), at);
    }
  }
}

// With no modification time and no Etag, neither a matching date nor "If-None-Match: *" turns the
// answer into a 304.
TEST(ServeContentTest, WithoutModificationTimeNoLastModifiedAndNoConditions) {
  Header h;
  h.Set("If-Modified-Since", "Wed, 21 Oct 2015 07:28:00 GMT");
  h.Set("If-None-Match", "*");
  Answer a = Serve("GET", h, "abc");
  EXPECT_EQ(a.code, 200);
  EXPECT_FALSE(a.header.Has("Last-Modified"));
}

// HEAD reports the length that would be sent: 4 for bytes 2-5 and 10 for the whole content. The
// body stays empty.
TEST(ServeContentTest, HeadSendsHeaderOnly) {
  Header h;
  h.Set("Range", "bytes=2-5");
  Answer a = Serve("HEAD", h, "abcdefghij");
  EXPECT_EQ(a.code, 206);
  EXPECT_EQ(a.header.Get("Content-Length"), "4");
  EXPECT_EQ(a.body, "");
  a = Serve("HEAD", {}, "abcdefghij");
  EXPECT_EQ(a.code, 200);
  EXPECT_EQ(a.header.Get("Content-Length"), "10");
  EXPECT_EQ(a.body, "");
}

// Here "0-1" gives "ab", the suffix "-2" gives 8-9 "ij", and "4-4" gives "e". The parts come back
// in request order, not sorted.
TEST(ServeContentTest, SeveralRangesAreAMultipartBody) {
  Header h;
  h.Set("Range", "bytes=0-1,-2,4-4");
  Answer a = Serve("GET", h, "abcdefghij");
  ASSERT_EQ(a.code, 206);
  EXPECT_EQ(a.header.Get("Content-Length"), std::to_string(a.body.size()));
  std::string ctype = a.header.Get("Content-Type");
  ASSERT_TRUE(ctype.starts_with("multipart/byteranges; boundary=")) << ctype;
  Request r = NewRequest("GET", "/", a.body);
  // The multipart reader is fed the body as a request, reusing the response's boundary parameter
  // (everything from ';' on).
  r.Header.Set("Content-Type", "multipart/mixed" + ctype.substr(ctype.find(';')));
  auto reader = NewMultipartReader(r);
  ASSERT_TRUE(reader.has_value());
  std::vector<std::pair<std::string, std::string>> parts;
  // NextPart fails with an error, returns an empty part at the end, or returns the next part.
  for (;;) {
    auto part = (*reader)->NextPart();
    ASSERT_TRUE(part.has_value()) << part.error().Message();
    if (!*part) break;
    // Each part repeats the Content-Type set for the whole content.
    EXPECT_EQ((*part)->Header().Get("Content-Type"), "application/octet-stream");
    parts.emplace_back((*part)->Header().Get("Content-Range"), ReadAll(**part).value());
  }
  EXPECT_EQ(parts, (std::vector<std::pair<std::string, std::string>>{
                       {"bytes 0-1/10", "ab"}, {"bytes 8-9/10", "ij"}, {"bytes 4-4/10", "e"}}));
}

// With no Content-Type preset, the type follows the name's extension regardless of case. An
// unknown extension falls back to application/octet-stream.
TEST(ServeContentTest, ContentTypeFromNameWhenUnset) {
  Request r = NewRequest("GET", "/x");
  ResponseRecorder w;
  StringReader reader("{}");
  ServeContent(w, r, "dir/x.JSON", 2, reader);
  EXPECT_EQ(w.ResultHeader().Get("Content-Type"), "application/json");
  ResponseRecorder w2;
  ServeContent(w2, r, "disk.img", 2, reader);
  EXPECT_EQ(w2.ResultHeader().Get("Content-Type"), "application/octet-stream");
}

// Over a real connection a file goes out through sendfile; the bytes must be the file's.
TEST(ServeContentTest, ServesFilesOverTheConnection) {
  testutil::TempDir tmp("serve-content");
  auto path = tmp.path() / "file";
  std::string data(3 << 20, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 7) % 256);
  std::ofstream(path, std::ios::binary) << data;
  testing::TestServer ts([&](ResponseWriter& w, Request& r) {
    auto file = FileReader::Open(path.string());
    ASSERT_TRUE(file.has_value());
    w.Header().Set("Content-Type", "application/octet-stream");
    ServeContent(w, r, "f", -1, **file);
  });
  testing::Client c(ts.port());
  auto res = c.Do("GET", "/");
  EXPECT_EQ(res.result_int(), 200);
  // EXPECT_TRUE on the comparison avoids printing 3 MiB on a mismatch.
  EXPECT_TRUE(res.body() == data);
  // A raw HTTP/1.1 request on the same kept-alive connection. Bytes 1000 to 2000999 are 2,000,000
  // bytes.
  bhttp::request<bhttp::empty_body> req{bhttp::verb::get, "/", 11};
  req.set(bhttp::field::host, "a");
  req.set(bhttp::field::range, "bytes=1000-2000999");
  bhttp::write(c.socket(), req);
  res = c.Read();
  EXPECT_EQ(res.result_int(), 206);
  EXPECT_TRUE(res.body() == data.substr(1000, 2000000));
  // Two ranges give a multipart answer whose declared length must equal the bytes actually
  // received.
  req.set(bhttp::field::range, "bytes=0-0,-1");
  bhttp::write(c.socket(), req);
  res = c.Read();
  EXPECT_EQ(res.result_int(), 206);
  EXPECT_EQ(res[bhttp::field::content_length], std::to_string(res.body().size()));
}

// A client that leaves in the middle of a download costs that download only: the process lives
// on and the next client is served.
TEST(ServeContentTest, ClientLeavingMidFileLeavesTheServerServing) {
  testutil::TempDir tmp("serve-content");
  auto path = tmp.path() / "file";
  std::ofstream(path).close();
  // Resizing fills the file with 256 MiB of zero bytes.
  std::filesystem::resize_file(path, 256 << 20);
  std::mutex mu;
  std::condition_variable cv;
  int served = 0;
  // The count rises only once ServeContent has returned, which lets the test wait for the dropped
  // download to end.
  testing::TestServer ts([&](ResponseWriter& w, Request& r) {
    auto file = FileReader::Open(path.string());
    ASSERT_TRUE(file.has_value());
    ServeContent(w, r, "f", -1, **file);
    std::lock_guard lock(mu);
    ++served;
    cv.notify_all();
  });
  {
    testing::Client c(ts.port());
    // Only the status line is read before the client closes.
    c.SendRaw("GET / HTTP/1.1\r\nHost: a\r\n\r\n");
    EXPECT_EQ(c.ReadLine(), "HTTP/1.1 200 OK\r\n");
  }  // closed with most of the file unread
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return served == 1; }));
  }
  testing::Client c(ts.port());
  bhttp::request<bhttp::empty_body> req{bhttp::verb::get, "/", 11};
  req.set(bhttp::field::host, "a");
  // Only 10 bytes are asked for, so the answer is quick, and they are the zeros of the resized
  // file.
  req.set(bhttp::field::range, "bytes=0-9");
  bhttp::write(c.socket(), req);
  auto res = c.Read();
  EXPECT_EQ(res.result_int(), 206);
  EXPECT_EQ(res.body(), std::string(10, '\0'));
}

}  // namespace
}  // namespace http
