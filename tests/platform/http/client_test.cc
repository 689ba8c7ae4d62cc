/*
 * Runs the HTTP client against local test servers: it sends bodies and methods as given, reuses
 * one connection, and keeps to timeouts and context cancellation. It refuses unusable URLs and,
 * when called from a server handler, waits for answers without holding a thread.
 */
#include "platform/http/client.h"

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "platform/http/reader.h"
#include "platform/http/server_test_util.h"
#include "platform/sync/park.h"

namespace http {
namespace {

using namespace std::chrono_literals;

// What the server saw of each request.
struct Seen {
  std::string method, target, body, content_type, expect, transfer_encoding, remote;
};

class ClientTest : public ::testing::Test {
 protected:
  // Records each request under mu_, since handlers run on server threads while the test reads
  // seen_, then sleeps 2 s on /slow, answers 404 on /missing and echoes the body.
  ClientTest()
      : server_([this](ResponseWriter& w, Request& r) {
          Seen s{r.Method,
                 r.URL.RequestURI(),
                 ReadAll(*r.Body).value_or("<read failed>"),
                 r.Header.Get("Content-Type"),
                 r.Header.Get("Expect"),
                 r.Header.Get("Transfer-Encoding"),
                 r.RemoteAddr};
          {
            std::lock_guard lock(mu_);
            seen_.push_back(s);
          }
          if (r.URL.Path == "/slow") std::this_thread::sleep_for(2s);
          w.Header().Set("X-Answer", "yes");
          w.WriteHeader(r.URL.Path == "/missing" ? 404 : 200);
          w.Write("echo:" + s.body);
        }) {}

  std::string Url(std::string_view path) {
    return "http://127.0.0.1:" + std::to_string(server_.port()) + std::string(path);
  }

  std::mutex mu_;
  std::vector<Seen> seen_;
  testing::TestServer server_;
};

TEST_F(ClientTest, SendsBodiesAsGivenAndReusesTheConnection) {
  Client client;
  auto post = NewClientRequest(context::Background(), "POST", Url("/a?x=1"), "payload");
  ASSERT_TRUE(post);
  post->Header.Set("Content-Type", "application/json");
  auto r1 = client.Do(*post);
  ASSERT_TRUE(r1) << r1.error().Message();
  EXPECT_EQ(r1->StatusCode, 200);
  EXPECT_EQ(r1->Body, "echo:payload");
  EXPECT_EQ(r1->Header.Get("X-Answer"), "yes");

  // A body of unknown length goes chunked; a method other than POST keeps its name.
  auto put = NewClientRequest(context::Background(), "DELETE", Url("/b"));
  put->Body = std::make_shared<StringReader>("streamed");
  put->ContentLength = -1;
  ASSERT_TRUE(client.Do(*put));

  // A status other than 200 is an answer, not an error.
  auto get = NewClientRequest(context::Background(), "GET", Url("/missing"));
  auto r3 = client.Do(*get);
  ASSERT_TRUE(r3);
  EXPECT_EQ(r3->StatusCode, 404);

  // seen_ is read under the same lock the handler writes it with.
  std::lock_guard lock(mu_);
  ASSERT_EQ(seen_.size(), 3u);
  EXPECT_EQ(seen_[0].method, "POST");
  EXPECT_EQ(seen_[0].target, "/a?x=1");
  EXPECT_EQ(seen_[0].content_type, "application/json");
  // A POST with a body is sent without an Expect header.
  EXPECT_EQ(seen_[0].expect, "");
  EXPECT_EQ(seen_[1].method, "DELETE");
  EXPECT_EQ(seen_[1].body, "streamed");
  EXPECT_EQ(seen_[1].content_type, "");  // no form type made up
  EXPECT_EQ(seen_[2].method, "GET");
  // One connection served all three.
  EXPECT_EQ(seen_[0].remote, seen_[1].remote);
  EXPECT_EQ(seen_[0].remote, seen_[2].remote);
}

TEST_F(ClientTest, TimeLimitsAndCancellation) {
  ClientConfig limited;
  // 200 ms is well under the 2 s the handler sleeps on /slow, so Do ends with a TimeoutError.
  limited.Timeout = 200ms;
  Client client(limited);
  auto slow = NewClientRequest(context::Background(), "GET", Url("/slow"));
  auto r = client.Do(*slow);
  ASSERT_FALSE(r);
  EXPECT_NE(errors::As<TimeoutError>(r.error()), nullptr) << r.error().Message();

  Client unlimited;
  auto [ctx, cancel] = context::WithCancel(context::Background());
  // Cancels after 100 ms, while /slow is still sleeping, so Do must return with the cancellation
  // as its cause.
  std::thread canceller([&cancel] {
    std::this_thread::sleep_for(100ms);
    cancel();
  });
  auto req = NewClientRequest(ctx, "GET", Url("/slow"));
  auto r2 = unlimited.Do(*req);
  // Joined before the asserts so that no thread outlives cancel if one of them fails.
  canceller.join();
  ASSERT_FALSE(r2);
  EXPECT_TRUE(errors::Is(r2.error(), context::Canceled)) << r2.error().Message();
}

TEST_F(ClientTest, RefusesWhatItCannotSend) {
  Client client;
  // A URL without scheme and host is refused when the request is made, before any Do.
  EXPECT_FALSE(NewClientRequest(context::Background(), "GET", "/relative"));
  auto ftp = NewClientRequest(context::Background(), "GET", "ftp://127.0.0.1/x");
  ASSERT_TRUE(ftp);
  auto r = client.Do(*ftp);
  ASSERT_FALSE(r);
  // The scheme is accepted when the request is built and refused only by Do, with the method
  // written as Get.
  EXPECT_EQ(r.error().Message(), R"(Get "ftp://127.0.0.1/x": unsupported protocol scheme "ftp")");
  // Nothing listens on port 1.
  auto closed = NewClientRequest(context::Background(), "GET", "http://127.0.0.1:1/");
  EXPECT_FALSE(client.Do(*closed));
}

// Reads the Threads: line of the Linux /proc/self/status; substr(8) skips the eight characters of
// "Threads:" and stoi skips leading whitespace; -1 if no such line is found.
int ThreadsNow() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
  }
  return -1;
}

// A request made by a handler waits for its answer without holding the handler's thread: with
// a dozen such requests waiting at once, the server starts no threads for them.
TEST(ClientOnAFiberTest, AWaitingTransferHoldsNoThread) {
  constexpr int kRequests = 12;
  constexpr auto kUpstreamDelay = 1500ms;
  // The wait's predicate never holds, so WaitUntil returns only at the deadline, 1500 ms later.
  testing::TestServer upstream([&](ResponseWriter& w, Request& r) {
    if (r.URL.Path == "/wait") {
      std::mutex mu;
      platform::sync::Cond never;
      std::unique_lock lock(mu);
      never.WaitUntil(lock, platform::sync::Clock::now() + kUpstreamDelay, [] { return false; });
    }
    w.Write("upstream");
  });
  Client client;
  std::string upstream_url = "http://127.0.0.1:" + std::to_string(upstream.port());
  testing::TestServer front([&](ResponseWriter& w, Request& r) {
    // Passes the incoming request's context on to the upstream request.
    auto req = NewClientRequest(r.Context(), "GET", upstream_url + r.URL.Path);
    auto answer = client.Do(*req);
    w.Write(answer ? answer->Body : answer.error().Message());
  });
  std::string front_url = "http://127.0.0.1:" + std::to_string(front.port());
  Client caller;
  auto get = [&](std::string_view path) {
    auto req = NewClientRequest(context::Background(), "GET", front_url + std::string(path));
    auto answer = caller.Do(*req);
    return answer ? answer->Body : answer.error().Message();
  };
  // One request goes first, so threads started on first use are already counted in before.
  ASSERT_EQ(get("/now"), "upstream");  // everything started once

  int before = ThreadsNow();
  std::vector<std::string> answers(kRequests);
  std::vector<std::thread> callers;
  for (int i = 0; i < kRequests; ++i) {
    callers.emplace_back([&, i] { answers[i] = get("/wait"); });
  }
  // Samples at 1000 ms, while all twelve requests should still be waiting on the 1500 ms upstream.
  std::this_thread::sleep_for(kUpstreamDelay * 2 / 3);
  int during = ThreadsNow() - kRequests;  // the callers' own threads aside
  for (auto& t : callers) t.join();
  for (const auto& a : answers) EXPECT_EQ(a, "upstream");
  // Blocking transfers would have held both server threads and made the server start a thread
  // for each further request.
  EXPECT_LE(during - before, 3) << before << " threads before, " << during << " during";
}

}  // namespace
}  // namespace http
