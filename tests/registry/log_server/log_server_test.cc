/*
 * Drives LogServer's routes through a mux router, with a disk backend rooted in a temporary
 * directory. Lines are posted with Do and then polled for in the service's file with Stored,
 * because the backend writes asynchronously. The tests cover posting lines and events, listing,
 * refusals, archives, the viewer page and CORS preflight. They also cover service-name checks that
 * must leave the tree untouched, and server-sent event streams over real sockets, counting active
 * handlers and open file descriptors to show that each stream ends with its client.
 */
#include "registry/log_server/log_server.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include "platform/http/recorder.h"
#include "platform/http/server_test_util.h"
#include "platform/mux/mux.h"
#include "registry/backend/disklogserver/backend.h"
#include "testutil/names.h"
#include "testutil/temp_dir.h"
#include "testutil/wait.h"

namespace log_server {
namespace {

namespace fs = std::filesystem;

http::Request Post(const std::string& target, const std::string& body) {
  return http::NewRequest("POST", target, body);
}

// Open descriptors of this process on files under dir.
int OpenFilesUnder(const fs::path& dir) {
  int n = 0;
  // The /proc/self/fd links point at resolved absolute paths, so the directory is canonicalized
  // before the prefix comparison.
  std::string root = fs::canonical(dir).string();
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    fs::path target = fs::read_symlink(e.path(), ec);
    // Entries whose link cannot be read are skipped rather than counted.
    if (!ec && target.string().starts_with(root)) ++n;
  }
  return n;
}

class LogServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // As LogRoot shows, the log files end up under dir/files/central-logs.
    auto b = disklogserver::NewBackend(dir.str(), "/central-logs", "/files", {});
    ASSERT_TRUE(b);
    backend = std::shared_ptr<disklogserver::Backend>(std::move(*b));
    server = std::make_shared<LogServer>(backend);
    // Routes are mounted on a subrouter at "/", so requests to /log, /log/event and the like reach
    // them.
    server->RegisterRoutes(router->PathPrefix("/").Subrouter());
  }
  // Serves the request synchronously through the same router that the socket tests use.
  http::ResponseRecorder Do(http::Request r) {
    http::ResponseRecorder w;
    router->ServeHTTP(w, r);
    return w;
  }
  fs::path LogRoot() const { return dir.path() / "files" / "central-logs"; }
  // Waits until the service's current file holds text (the writer flushes every 5 seconds).
  bool Stored(const std::string& service, const std::string& text) {
    // Rereads the whole file every 50 ms for up to 20 seconds, so a line counts as stored only
    // once it is flushed to disk.
    return testutil::WaitUntil(
        [&] {
          std::ifstream in(LogRoot() / service / (service + ".log"));
          std::string all(std::istreambuf_iterator<char>(in), {});
          return all.find(text) != std::string::npos;
        },
        std::chrono::seconds(20), std::chrono::milliseconds(50));
  }

  testutil::TempDir dir;
  std::shared_ptr<disklogserver::Backend> backend;
  std::shared_ptr<LogServer> server;
  std::shared_ptr<mux::Router> router = mux::NewRouter();
};

TEST(EventMessageTest, WireForm) {
  // The text starts with an empty comment line, then gives id, event and data. Non-empty data is
  // followed by a line holding a single space before the blank line that ends the event. Empty
  // data omits the data line altogether.
  EXPECT_EQ((EventMessage{.Id = 1700000000, .Data = "a line", .Event = "message"}).Text(),
            ": \nid: 1700000000\nevent: message\ndata: a line\n \n\n");
  EXPECT_EQ((EventMessage{.Id = 7, .Data = "", .Event = "message"}).Text(),
            ": \nid: 7\nevent: message\n\n\n");
}

TEST_F(LogServerTest, PostsListsAndRefusals) {
  auto w = Do(http::NewRequest("GET", "/log"));
  // With nothing posted, the list is an empty array, not null.
  EXPECT_EQ(w.Body, "{\"status\":\"OK\",\"message\":\"\",\"body\":[]}\n");

  struct Refused {
    std::string target, body, message;
  };
  // An empty expected message means only the status is checked, as with truncated JSON. An empty
  // body reports "EOF", and /log/event accepts only a JSON object.
  for (const Refused& c : std::vector<Refused>{
           {"/log", "{\"service\":", ""},
           {"/log", "{\"service\":5}",
            "json: cannot unmarshal number 5 into field \"service\" of type string"},
           {"/log", "", "EOF"},
           {"/log/event", "[1,2]", "json: cannot unmarshal array into an object"},
           {"/log/event", "\"text\"", "json: cannot unmarshal string into an object"},
       }) {
    SCOPED_TRACE(c.target + " " + c.body);
    w = Do(Post(c.target, c.body));
    EXPECT_EQ(w.Code, 400);
    auto v = nlohmann::json::parse(w.Body);
    EXPECT_EQ(v["status"], "FAIL");
    if (!c.message.empty()) {
      EXPECT_EQ(v["message"], c.message);
    }
  }

  http::Request r =
      Post("/log", R"({"machine_name":"m1","service":"web","host":"spoofed","content":"hello"})");
  // The stored line uses this remote address rather than the "host" field in the body, followed by
  // the machine name in parentheses, the content and a trailing space.
  r.RemoteAddr = "10.1.2.3:4567";
  w = Do(std::move(r));
  EXPECT_EQ(w.Body, "{\"status\":\"OK\",\"message\":\"\",\"body\":null}\n");
  // Event bodies are stored under the service "event", re-marshaled with sorted keys and "<" and
  // ">" escaped.
  w = Do(Post("/log/event", R"({"b":"<x>","a":1})"));
  EXPECT_EQ(w.Code, 200);
  ASSERT_TRUE(Stored("web", "10.1.2.3:4567 (m1) hello \n"));
  ASSERT_TRUE(Stored("event", "{\"a\":1,\"b\":\"\\u003cx\\u003e\"}\n"));
  w = Do(http::NewRequest("GET", "/log"));
  // The listing names each service with stored logs, in sorted order.
  EXPECT_EQ(w.Body, "{\"status\":\"OK\",\"message\":\"\",\"body\":[\"event\",\"web\"]}\n");
}

TEST_F(LogServerTest, UnknownStreamArchiveWithoutServiceViewerAndPreflight) {
  // An unknown service gets a plain-text 404, not the JSON envelope.
  auto w = Do(http::NewRequest("GET", "/log?service=nobody"));
  EXPECT_EQ(w.Code, 404);
  EXPECT_EQ(w.Body, "Not Found\n");

  w = Do(http::NewRequest("GET", "/log/archive"));
  EXPECT_EQ(w.Code, 200);
  EXPECT_EQ(w.Body, "");

  w = Do(http::NewRequest("GET", "/log/streamer?service=x"));
  // The streamer route serves an HTML page that follows the stream with EventSource.
  EXPECT_EQ(w.ResultHeader().Get("Content-Type"), "text/html");
  EXPECT_NE(w.Body.find("new EventSource("), std::string::npos);

  w = Do(http::NewRequest("OPTIONS", "/log/archive"));
  EXPECT_EQ(w.Code, 200);
  EXPECT_EQ(w.ResultHeader().Get("Access-Control-Allow-Methods"), "GET, POST");
  EXPECT_EQ(w.ResultHeader().Get("Access-Control-Allow-Headers"),
            "Origin, X-Requested-With, Content-Type, Accept");
  // The preflight answer also sets Access-Control-Request-Headers on the response itself.
  EXPECT_EQ(w.ResultHeader().Get("Access-Control-Request-Headers"), "origin, content-type");

  ASSERT_EQ(Do(Post("/log", R"({"service":"s","content":"x"})")).Code, 200);
  ASSERT_TRUE(Stored("s", "x"));
  w = Do(http::NewRequest("GET", "/log/archive?service=s"));
  EXPECT_EQ(w.Code, 200);
  EXPECT_EQ(w.ResultHeader().Get("Content-Disposition"), "attachment; filename=s.tar.gz");
  // The archive is named after the service, and its body opens with the gzip magic bytes.
  EXPECT_EQ(w.Body.substr(0, 2), "\x1f\x8b");  // gzip
}

// A service whose name reduces to no single directory (the log root itself, a directory in
// another service's) is refused on every route; "../web" is the service "web".
TEST_F(LogServerTest, ServiceNamesThatNameNoDirectoryAreRefused) {
  // "../web" reduces to "web" and is stored there, as the existing comment describes.
  ASSERT_EQ(Do(Post("/log", R"({"service":"../web","content":"first"})")).Code, 200);
  ASSERT_TRUE(Stored("web", "first"));
  // A snapshot of the tree, used to show that none of the refused requests below creates or
  // changes anything.
  const auto before = testutil::Tree(LogRoot());
  struct Case {
    std::string json, query, quoted;
  };
  // Each case holds the name as a JSON string, as a percent-encoded query and as it is quoted in
  // the error message, where the backslash is doubled and NUL is written as \x00.
  for (const Case& c : std::vector<Case>{{"", "", "\"\""},
                                         {".", "%2E", "\".\""},
                                         {"/", "%2F", "\"/\""},
                                         {"web/x", "web%2Fx", "\"web/x\""},
                                         {"x/..", "x%2F..", "\"x/..\""},
                                         {"a\\\\b", "a%5Cb", "\"a\\\\b\""},
                                         {"a\\u0000b", "a%00b", "\"a\\x00b\""}}) {
    SCOPED_TRACE(c.query);
    const std::string message = "invalid service name " + c.quoted;
    auto w = Do(Post("/log", R"({"service":")" + c.json + R"(","content":"lost"})"));
    EXPECT_EQ(w.Code, 400) << w.Body;
    EXPECT_EQ(nlohmann::json::parse(w.Body)["message"], message);
    if (c.query.empty()) continue;  // without a service the routes list or answer nothing
    w = Do(http::NewRequest("GET", "/log?service=" + c.query));
    EXPECT_EQ(w.Code, 400) << w.Body;
    EXPECT_EQ(nlohmann::json::parse(w.Body)["message"], message);
    w = Do(http::NewRequest("GET", "/log/archive?service=" + c.query));
    EXPECT_EQ(w.Code, 400) << w.Body;
    // A refused archive never reaches the download headers.
    EXPECT_EQ(w.ResultHeader().Get("Content-Disposition"), "");
  }
  EXPECT_EQ(testutil::Tree(LogRoot()), before);
}

// Many clients follow one service over real connections: each receives every line posted while
// it follows, and each stream's handler and file end when its client goes away.
TEST_F(LogServerTest, ManyStreamsReceiveEveryLineAndEndWithTheirClients) {
  constexpr int kStreams = 200;
  constexpr int kLines = 50;
  std::atomic<int> active{0};
  http::ServerOptions options;
  // active counts handlers still running, which shows whether each stream's handler returns after
  // its client leaves.
  http::testing::TestServer srv(
      [&](http::ResponseWriter& w, http::Request& r) {
        ++active;
        router->ServeHTTP(w, r);
        --active;
      },
      options);
  ASSERT_FALSE(srv.listen_error());
  // "start" is stored before any client connects, so seeing it in every stream shows that a
  // follower first receives the file's existing content.
  ASSERT_EQ(Do(Post("/log", R"({"service":"many","content":"start"})")).Code, 200);
  ASSERT_TRUE(Stored("many", "start"));

  std::vector<std::unique_ptr<http::testing::Client>> clients;
  std::vector<std::string> received(kStreams);
  for (int i = 0; i < kStreams; ++i) {
    clients.push_back(std::make_unique<http::testing::Client>(srv.port()));
    clients.back()->SendRaw("GET /log?service=many HTTP/1.1\r\nHost: x\r\n\r\n");
  }
  // Reads whatever the streams have sent until done() holds for every stream.
  auto read_until = [&](auto done) {
    // Polls all sockets in 100 ms rounds and appends whatever is readable. fds[i] lines up with
    // clients[i] and received[i]. Reads that return 0 or an error are simply ignored until the
    // 60-second deadline.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      std::vector<pollfd> fds;
      for (auto& c : clients) fds.push_back({c->socket().native_handle(), POLLIN, 0});
      ::poll(fds.data(), fds.size(), 100);
      for (int i = 0; i < kStreams; ++i) {
        if (!(fds[i].revents & POLLIN)) continue;
        char buf[65536];
        ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
        if (n > 0) received[i].append(buf, static_cast<size_t>(n));
      }
      bool all = true;
      for (const std::string& r : received) all = all && done(r);
      if (all) return true;
    }
    return false;
  };
  ASSERT_TRUE(read_until([](const std::string& r) { return r.find("start \n") != r.npos; }));
  // Every stream is still open, so all 200 handlers are still inside ServeHTTP.
  EXPECT_EQ(active.load(), kStreams);

  for (int i = 0; i < kLines; ++i) {
    ASSERT_EQ(
        Do(Post("/log", R"({"service":"many","content":"line )" + std::to_string(i) + "\"}")).Code,
        200);
  }
  std::string last = "data: 192.0.2.1:1234 () line " + std::to_string(kLines - 1) + " \n";
  ASSERT_TRUE(read_until([&](const std::string& r) { return r.find(last) != r.npos; }));
  for (int i = 0; i < kStreams; ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(received[i].starts_with("HTTP/1.1 200"));
    EXPECT_NE(received[i].find("Content-Type: text/event-stream"), std::string::npos);
    size_t at = 0;
    // Each search starts where the previous line was found, so the lines must arrive in posting
    // order, each framed as a message event.
    for (int l = 0; l < kLines; ++l) {
      std::string want =
          "event: message\ndata: 192.0.2.1:1234 () line " + std::to_string(l) + " \n \n\n";
      at = received[i].find(want, at);
      ASSERT_NE(at, std::string::npos) << "line " << l;
    }
  }
  // Each follower holds one descriptor on the service's file, and the writer holds one more.
  EXPECT_EQ(OpenFilesUnder(LogRoot() / "many"), kStreams + 1);  // the followers and the writer

  // Closing the sockets must end every handler and release the followers' descriptors, leaving
  // only the writer's.
  clients.clear();
  EXPECT_TRUE(testutil::WaitUntil([&] { return active.load() == 0; }));
  EXPECT_TRUE(testutil::WaitUntil([&] { return OpenFilesUnder(LogRoot() / "many") == 1; }));
}

// A stream with nothing new sends a comment every half progress limit (shortened here), so that
// proxies keep it open, and still carries the next line.
TEST_F(LogServerTest, QuietStreamSendsKeepAliveComments) {
  // Set before the stream opens, so its handler uses the shortened limit and sends a keep-alive
  // well within the test's wait.
  ASSERT_EQ(::setenv("KIVO_TEST_PROGRESS_TIMEOUT", "400ms", 1), 0);
  http::testing::TestServer srv(
      [&](http::ResponseWriter& w, http::Request& r) { router->ServeHTTP(w, r); });
  ASSERT_EQ(Do(Post("/log", R"({"service":"quiet","content":"start"})")).Code, 200);
  ASSERT_TRUE(Stored("quiet", "start"));
  http::testing::Client c(srv.port());
  c.SendRaw("GET /log?service=quiet HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string received;
  // Reads until want occurs `times` times (chunked framing lies between two of them).
  auto read_until = [&](std::string_view want, int times = 1) {
    return testutil::WaitUntil([&] {
      pollfd p{c.socket().native_handle(), POLLIN, 0};
      char buf[4096];
      if (::poll(&p, 1, 10) > 0) {
        ssize_t n = ::read(p.fd, buf, sizeof buf);
        if (n > 0) received.append(buf, static_cast<size_t>(n));
      }
      int found = 0;
      // Searching again from one past each match counts every occurrence, even when occurrences
      // overlap.
      for (size_t at = received.find(want); at != received.npos; at = received.find(want, at + 1)) {
        ++found;
      }
      return found >= times;
    });
  };
  // Two comments show that the keep-alive repeats rather than being sent once.
  EXPECT_TRUE(read_until(": keep-alive\n\n", 2)) << received;
  ASSERT_EQ(Do(Post("/log", R"({"service":"quiet","content":"later"})")).Code, 200);
  // After the quiet period, the same stream still delivers a newly posted line.
  EXPECT_TRUE(read_until("later")) << received;
  ::unsetenv("KIVO_TEST_PROGRESS_TIMEOUT");
}

}  // namespace
}  // namespace log_server
