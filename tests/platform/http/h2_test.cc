// HTTP/2 over TLS against libcurl: several streams on one connection, bodies larger than the
// flow-control windows both ways, the fields of requests and answers, a client that leaves one
// stream, and a graceful shutdown.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>

#include "platform/http/request.h"
#include "platform/http/server_test_util.h"
#include "platform/http/status.h"
#include "platform/http/tls.h"
#include "testutil/certs.h"
#include "testutil/wait.h"

namespace http {
namespace {

// One request as libcurl sends it, and what came back.
struct Transfer {
  // Request side, set by Req and the test before RunAll; every field from status down is filled in
  // by RunAll and the two callbacks.
  std::string method = "GET";
  std::string path;
  std::string body;
  std::vector<std::string> headers;
  size_t abort_after = 0;  // the client leaves after this many answer bytes (0: never)

  // status, version and connects are read with curl_easy_getinfo after the transfer; connects
  // counts new connections this handle had to open, so summing it across transfers shows whether
  // they shared one.
  long status = 0;
  long version = 0;
  long connects = 0;
  std::string answer;
  std::string answer_headers;
  // Stays CURLE_OK unless RunAll reads a done message for this handle carrying another code.
  CURLcode result = CURLE_OK;
};

// Builds a transfer with only method, path and body set; headers and abort_after are set by the
// caller when a test needs them.
Transfer Req(std::string method, std::string path, std::string body = "") {
  Transfer t;
  t.method = std::move(method);
  t.path = std::move(path);
  t.body = std::move(body);
  return t;
}

// libcurl write callback, called with size * n body bytes at a time. Returning anything other than
// that count makes libcurl abort the transfer with CURLE_WRITE_ERROR, which is how abort_after
// makes the client leave the stream. The chunk that crosses the limit is still appended, so answer
// can be longer than abort_after.
size_t OnBody(char* data, size_t size, size_t n, void* arg) {
  auto* t = static_cast<Transfer*>(arg);
  t->answer.append(data, size * n);
  if (t->abort_after && t->answer.size() >= t->abort_after) return 0;
  return size * n;
}

// Collects the raw header lines, status line included; the tests search this text for lower-case
// names because HTTP/2 carries field names in lower case.
size_t OnHeader(char* data, size_t size, size_t n, void* arg) {
  static_cast<Transfer*>(arg)->answer_headers.append(data, size * n);
  return size * n;
}

// Runs the transfers at once over HTTP/2, sharing connections where libcurl can.
void RunAll(int port, std::vector<Transfer*> transfers) {
  // CURLPIPE_MULTIPLEX lets the multi handle put several easy handles on one HTTP/2 connection as
  // streams.
  CURLM* multi = curl_multi_init();
  curl_multi_setopt(multi, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
  std::vector<std::pair<CURL*, curl_slist*>> easies;
  for (Transfer* t : transfers) {
    CURL* e = curl_easy_init();
    std::string url = "https://127.0.0.1:" + std::to_string(port) + t->path;
    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_2TLS);
    // PIPEWAIT makes a transfer wait for a connection it can multiplex on instead of opening its
    // own, so concurrent transfers end up on one connection.
    curl_easy_setopt(e, CURLOPT_PIPEWAIT, 1L);
    curl_easy_setopt(e, CURLOPT_TIMEOUT, 60L);        // a stalled stream fails the test
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 0L);  // the server's side is under test
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 0L);
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, t->method.c_str());
    // CUSTOMREQUEST only changes the method word; HEAD also needs NOBODY, or libcurl would wait
    // for a body that never comes.
    if (t->method == "HEAD") curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    // POSTFIELDS refers to the string rather than copying it, so t->body must not change until
    // RunAll returns; the explicit size lets bodies contain NUL bytes, which Pattern can produce.
    if (!t->body.empty()) {
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, t->body.data());
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->body.size()));
    }
    // The list must outlive its handle, so it is freed only in the cleanup loop below.
    curl_slist* list = nullptr;
    for (const auto& h : t->headers) list = curl_slist_append(list, h.c_str());
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, OnBody);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, t);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, OnHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, t);
    // Stores the Transfer pointer on the handle so results can be matched back to it after the
    // loop.
    curl_easy_setopt(e, CURLOPT_PRIVATE, t);
    curl_multi_add_handle(multi, e);
    easies.emplace_back(e, list);
  }
  // Drives every transfer until none is running; poll waits up to 100 ms for socket activity
  // between rounds.
  int running = 1;
  while (running) {
    curl_multi_perform(multi, &running);
    curl_multi_poll(multi, nullptr, 0, 100, nullptr);
  }
  // Each finished handle leaves one done message whose result goes to its Transfer; running is
  // reused here only as the count of messages left in the queue.
  while (CURLMsg* msg = curl_multi_info_read(multi, &running)) {
    Transfer* t = nullptr;
    curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &t);
    t->result = msg->data.result;
  }
  // Info is read before the handle is removed and cleaned up, and the header list is freed after
  // the handle that refers to it.
  for (auto [e, list] : easies) {
    Transfer* t = nullptr;
    curl_easy_getinfo(e, CURLINFO_PRIVATE, &t);
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &t->status);
    curl_easy_getinfo(e, CURLINFO_HTTP_VERSION, &t->version);
    curl_easy_getinfo(e, CURLINFO_NUM_CONNECTS, &t->connects);
    curl_multi_remove_handle(multi, e);
    curl_easy_cleanup(e);
    curl_slist_free_all(list);
  }
  curl_multi_cleanup(multi);
}

// Deterministic bytes that depend on seed and position, so a truncated, shifted or swapped body
// does not compare equal. Seed 'a' at i = 1 gives 'a' + 7 = 'h'; the i / 4093 term shifts the
// values every 4093 bytes, so the sequence does not simply repeat every 256 bytes.
std::string Pattern(size_t n, char seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + i * 7 + i / 4093);
  return s;
}

class H2Test : public ::testing::Test {
 protected:
  void Start(Handler handler, ServerOptions options = {}) {
    auto ca = testutil::MakeCert({.cn = "test ca", .ca = true});
    auto cert = testutil::MakeCert({.cn = "127.0.0.1", .serial = 2, .usage = "serverAuth"}, &ca);
    TLSConfig config;
    // Leaf certificate first, then the CA.
    config.CertPEM = cert.Pem() + ca.Pem();
    config.KeyPEM = cert.KeyPem();
    auto ctx = NewServerTLSContext(config);
    ASSERT_TRUE(ctx) << ctx.error().Message();
    // ConfigureHTTP2 returns a value that tests false on success.
    ASSERT_FALSE(ConfigureHTTP2(ctx->get()));
    options.TLS = *ctx;
    server_ = std::make_unique<testing::TestServer>(std::move(handler), options);
  }

  // Set by Start; tests reach the port and the server itself through it.
  std::unique_ptr<testing::TestServer> server_;
};

TEST_F(H2Test, StreamsRunAtOnceOnOneConnectionWithBodiesBeyondTheWindows) {
  // Two uploads and two downloads, each larger than a stream's window and together larger
  // than the connection's.
  constexpr int kStreams = 4;
  // (17 << 20) + 3 = 17825795 bytes, so the handler's last 100000-byte slice is partial: 178 full
  // slices, then 25795 bytes.
  constexpr size_t kSize = (17 << 20) + 3;
  std::mutex mu;
  std::condition_variable cv;
  int arrived = 0;
  // Cleared by any handler that waited 20 s without seeing all requests arrive; atomic because
  // handlers run on server threads.
  std::atomic<bool> all_at_once = true;
  // Each handler first counts itself in and waits until all kStreams requests have arrived, which
  // can only happen if the server runs the streams' handlers at the same time.
  Start([&](ResponseWriter& w, Request& r) {
    {
      std::unique_lock lock(mu);
      ++arrived;
      cv.notify_all();
      if (!cv.wait_for(lock, std::chrono::seconds(20), [&] { return arrived == kStreams; })) {
        all_at_once = false;
      }
    }
    // Echoes the protocol the server saw, so the client can check that it was HTTP/2.0.
    w.Header().Set("X-Proto", r.Proto);
    if (r.Method == "GET") {
      // The last character of the path is the seed: /down/c yields Pattern(kSize, 'c'), the same
      // value the client compares against.
      std::string body = Pattern(kSize, r.URL.Path.back());
      for (size_t off = 0; off < body.size(); off += 100000) {
        // A failed write means the stream is gone, so the handler stops early.
        if (!w.Write(std::string_view(body).substr(off, 100000))) return;
      }
      return;
    }
    // Uploads are read in full and compared with the pattern for the same path letter; the answer
    // is one word, so the client does not need to compare 17 MiB.
    auto body = ReadAll(*r.Body);
    (void)w.Write(body && *body == Pattern(kSize, r.URL.Path.back()) ? "same" : "different");
  });
  std::vector<Transfer> ts;
  for (char c : {'a', 'b'}) ts.push_back(Req("POST", std::string("/up/") + c, Pattern(kSize, c)));
  for (char c : {'c', 'd'}) ts.push_back(Req("GET", std::string("/down/") + c));
  // RunAll takes pointers; ts is not resized after this, so they stay valid.
  std::vector<Transfer*> ptrs;
  for (Transfer& t : ts) ptrs.push_back(&t);
  RunAll(server_->port(), ptrs);
  long connects = 0;
  for (const Transfer& t : ts) {
    EXPECT_EQ(t.result, CURLE_OK) << t.path << ": " << curl_easy_strerror(t.result);
    EXPECT_EQ(t.status, 200);
    EXPECT_EQ(t.version, CURL_HTTP_VERSION_2_0);
    EXPECT_NE(t.answer_headers.find("x-proto: HTTP/2.0"), std::string::npos) << t.answer_headers;
    if (t.method == "GET") {
      EXPECT_TRUE(t.answer == Pattern(kSize, t.path.back())) << t.path << ": " << t.answer.size();
    } else {
      EXPECT_EQ(t.answer, "same") << t.path;
    }
    connects += t.connects;
  }
  // Only the first transfer should have opened a connection; the others reuse it and report 0.
  EXPECT_EQ(connects, 1) << "every stream on one connection";
  EXPECT_TRUE(all_at_once) << "the handlers ran at the same time";
}

TEST_F(H2Test, RequestAndAnswerFields) {
  Start([](ResponseWriter& w, Request& r) {
    // /empty answers 204 without writing a body.
    if (r.URL.Path == "/empty") return w.WriteHeader(StatusNoContent);
    auto body = ReadAll(*r.Body);
    w.Header().Set("X-Seen", r.Method + " " + r.Host + " " + r.URL.Path + " " + r.FormValue("q") +
                                 " " + r.Header.Get("X-Custom") + " " +
                                 std::to_string(r.ContentLength) + " " +
                                 std::to_string(body ? body->size() : 0));
    w.Header().Set("Connection", "close");  // means nothing in HTTP/2
    w.WriteHeader(StatusCreated);
    (void)w.Write("answer");
  });
  Transfer post = Req("POST", "/a/b?q=1", "12345");
  post.headers = {"X-Custom: v"};
  Transfer head = Req("HEAD", "/h");
  Transfer empty = Req("GET", "/empty");
  RunAll(server_->port(), {&post, &head, &empty});

  EXPECT_EQ(post.status, 201);
  std::string port = std::to_string(server_->port());
  EXPECT_NE(post.answer_headers.find("x-seen: POST 127.0.0.1:" + port + " /a/b 1 v 5 5"),
            std::string::npos)
      << post.answer_headers;
  // The Connection field the handler set must not reach an HTTP/2 answer.
  EXPECT_EQ(post.answer_headers.find("connection"), std::string::npos) << post.answer_headers;
  // The server adds Date even though the handler never sets it.
  EXPECT_NE(post.answer_headers.find("date: "), std::string::npos);
  EXPECT_EQ(post.answer, "answer");
  // HEAD runs the same handler path, so it gets 201, but without a body.
  EXPECT_EQ(head.status, 201);
  EXPECT_EQ(head.answer, "") << "no body for HEAD";
  EXPECT_EQ(head.result, CURLE_OK);
  EXPECT_EQ(empty.status, 204);
  EXPECT_EQ(empty.result, CURLE_OK);
}

TEST_F(H2Test, AClientLeavingAStreamEndsOnlyThatRequest) {
  std::promise<std::pair<bool, bool>> ended;  // (write failed, context done)
  // Every path other than /small writes 64 KiB chunks until a write fails or 100000 chunks are
  // out, then reports whether a write failed and whether the request's context was done.
  Start([&](ResponseWriter& w, Request& r) {
    if (r.URL.Path == "/small") {
      (void)w.Write("small");
      return;
    }
    std::string chunk(64 * 1024, 'x');
    bool failed = false;
    for (int i = 0; i < 100000 && !failed; ++i) failed = !w.Write(chunk);
    ended.set_value({failed, r.Context().Done()});
  });
  Transfer forever = Req("GET", "/forever");
  // The client leaves after at least 1 MiB, long before the handler would run out of chunks.
  forever.abort_after = 1 << 20;
  Transfer small = Req("GET", "/small");
  RunAll(server_->port(), {&forever, &small});
  // OnBody's 0 return ends the stream on the client's side as a write error.
  EXPECT_EQ(forever.result, CURLE_WRITE_ERROR);
  EXPECT_EQ(small.answer, "small") << "the other stream is served";
  auto f = ended.get_future();
  // The handler's report can come after RunAll returns; 20 s bounds the wait.
  ASSERT_EQ(f.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  auto [failed, done] = f.get();
  EXPECT_TRUE(failed) << "writes fail once the client left";
  EXPECT_TRUE(done) << "the request's context ends";

  // A new request afterwards shows the server still serves.
  Transfer again = Req("GET", "/small");
  RunAll(server_->port(), {&again});
  EXPECT_EQ(again.answer, "small");
}

// Counts this process's open descriptors through /proc/self/fd, which exists on Linux.
size_t OpenDescriptors() {
  return static_cast<size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                           std::filesystem::directory_iterator()));
}

TEST_F(H2Test, ConnectionsAreReleasedWhenClientsLeave) {
  Start([](ResponseWriter& w, Request& r) {
    auto body = ReadAll(*r.Body);
    (void)w.Write(body ? *body : "");
  });
  // One request before the baseline, so descriptors opened only on first use are already counted
  // in it.
  Transfer warm = Req("POST", "/", "x");
  RunAll(server_->port(), {&warm});
  size_t before = OpenDescriptors();
  // Each RunAll makes its own multi handle and so its own connection, which libcurl closes at
  // cleanup.
  for (int i = 0; i < 5; ++i) {
    Transfer t = Req("POST", "/", "body");
    RunAll(server_->port(), {&t});
    EXPECT_EQ(t.answer, "body");
  }
  // The server may close its side after the client has; WaitUntil retries until the count is back
  // at the baseline.
  EXPECT_TRUE(testutil::WaitUntil([&] { return OpenDescriptors() <= before; }))
      << OpenDescriptors() << " descriptors open, " << before << " before";
}

TEST_F(H2Test, ShutdownLetsRunningStreamsFinish) {
  // entered tells the test the handler is running; release lets the handler finish.
  std::atomic<bool> entered = false, release = false;
  Start([&](ResponseWriter& w, Request&) {
    entered = true;
    testutil::WaitUntil([&] { return release.load(); });
    (void)w.Write("done");
  });
  Transfer slow = Req("GET", "/slow");
  // The client needs its own thread because its request blocks until release is set.
  std::thread client([&] { RunAll(server_->port(), {&slow}); });
  ASSERT_TRUE(testutil::WaitUntil([&] { return entered.load(); }));
  auto [ctx, cancel] = context::WithTimeout(context::Background(), std::chrono::seconds(20));
  // Shutdown runs in the background so the test can check that it blocks while the stream runs.
  auto shutdown = std::async(std::launch::async, [&] { return server_->server().Shutdown(ctx); });
  // 200 ms without completing is taken as a sign that Shutdown waits for the handler.
  EXPECT_EQ(shutdown.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout)
      << "shutdown waits for the running stream";
  release = true;
  // Once released, the stream finishes within the 20 s context and Shutdown returns a value that
  // tests false.
  EXPECT_FALSE(shutdown.get());
  client.join();
  EXPECT_EQ(slow.status, 200);
  EXPECT_EQ(slow.answer, "done");
  // Releases the context's resources.
  cancel();
}

// Runs the misbehaving client of h2_abuse.py against port; the line that ended its run.
std::string Abuse(int port, const std::string& which) {
  // ctest names the source tree; a run by hand from the build directory finds it through
  // __FILE__ (relative to there).
  const char* root = std::getenv("KIVO_SOURCE_DIR");
  // KIVO_SOURCE_DIR is used when set; otherwise the script is looked up next to this source file.
  std::filesystem::path dir = root ? std::filesystem::path(root) / "tests/platform/http"
                                   : std::filesystem::path(__FILE__).parent_path();
  std::string script = (dir / "h2_abuse.py").string();
  // The script gets the port and the case name; its standard output is captured.
  std::string command = "/usr/bin/python3 " + script + " " + std::to_string(port) + " " + which;
  // If popen fails, p is null, the loop reads nothing and the empty result matches no case.
  std::unique_ptr<FILE, decltype(&pclose)> p(popen(command.c_str(), "r"), pclose);
  std::string out;
  char buf[256];
  while (p && fgets(buf, sizeof buf, p.get())) out += buf;
  return out;
}

// Clients that open streams and reset them at once, that open more streams than allowed, and
// that grant no window for an answer: the first two get GOAWAY ENHANCE_YOUR_CALM (11), the
// stalled stream is reset (CANCEL, 8) at the progress limit, and no handler outlives them.
TEST_F(H2Test, AbusiveClientsAreCalmedAndStalledStreamsReset) {
  // Skips rather than fails when the Python h2 module is missing.
  if (std::system("/usr/bin/python3 -c 'import h2' 2>/dev/null") != 0) {
    GTEST_SKIP() << "python3-h2 is not installed";
  }
  // Handlers in progress; each case must bring it back to 0, showing no handler outlives the
  // abusive connection.
  std::atomic<int> running{0};
  ServerOptions options;
  // One second without progress is the limit after which the stalled stream is reset.
  options.ProgressTimeout = std::chrono::milliseconds(1000);
  Start(
      [&](ResponseWriter& w, Request& r) {
        ++running;
        // /hold reads the body until the client gives up on it; /big writes up to 64 pieces of 64
        // KiB and stops at the first failed write.
        if (r.URL.Path == "/hold") {
          (void)ReadAll(*r.Body);
        } else if (r.URL.Path == "/big") {
          std::string piece(64 * 1024, 'b');
          for (int i = 0; i < 64 && w.Write(piece); ++i) {
          }
        } else {
          (void)w.Write("ok");
        }
        --running;
      },
      options);
  // which names the script's case; want is the exact output the script must print.
  struct Case {
    std::string which, want;
  } cases[] = {
      {"rapid_reset", "goaway 11\n"},
      {"streams", "goaway 11\n"},
      {"stall", "rst 1 8\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Abuse(server_->port(), c.which), c.want) << c.which;
    EXPECT_TRUE(testutil::WaitUntil([&] { return running == 0; })) << c.which << ": " << running;
  }
}

}  // namespace
}  // namespace http
