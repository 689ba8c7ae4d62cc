/*
 * Checks the HTTP server end to end. TestServer runs a Server with a given handler, and Client
 * talks to it over a socket, either with whole exchanges (Do) or with raw bytes (SendRaw) read
 * back by Read, ReadLine or ReadToEnd. The tests cover keep-alive, the choice between a declared
 * length and chunked answers, header freezing, HEAD, Expect: 100-continue, malformed requests,
 * large and chunked request bodies, truncated bodies, context cancellation on disconnect, and
 * Shutdown. Events lets a handler running on a server thread and the test thread agree on named
 * moments, each wait bounded at 20 s.
 */
#include "platform/http/server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "platform/http/http.h"
#include "platform/http/server_test_util.h"
#include "testutil/wait.h"

namespace http {
namespace {

namespace bhttp = boost::beast::http;
using testing::Client;
using testing::TestServer;

// Named moments that a handler marks and the test waits for (bounded, so a fault fails the test
// instead of hanging it).
class Events {
 public:
  // Inserting and notifying under the lock means a Wait that starts later still sees the name.
  // Marking a name twice changes nothing.
  void Mark(const std::string& name) {
    std::lock_guard lock(mu_);
    seen_.insert(name);
    cv_.notify_all();
  }
  // Returns false if the name is not marked within 20 s.
  bool Wait(const std::string& name) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return seen_.contains(name); });
  }
  // A name marked for an earlier exchange would otherwise satisfy a later Wait at once.
  void Reset() {
    std::lock_guard lock(mu_);
    seen_.clear();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::set<std::string> seen_;
};

// A handler that marks "started", blocks until its request context ends and marks "cancelled".
Handler BlockUntilCancelled(Events& events) {
  // Captures events by reference, so the Events must outlive the server.
  return [&events](ResponseWriter&, Request& r) {
    events.Mark("started");
    // "cancelled" is marked only when the context ends within 20 s.
    if (r.Context().WaitFor(std::chrono::seconds(20))) events.Mark("cancelled");
  };
}

// Every request records its RemoteAddr; a single peer shows that all four requests used one
// connection.
TEST(ServerTest, KeepAliveServesRequestsInTurnOnOneConnection) {
  std::mutex mu;
  std::set<std::string> peers;
  TestServer ts([&](ResponseWriter& w, Request& r) {
    {
      std::lock_guard lock(mu);
      peers.insert(r.RemoteAddr);
    }
    auto body = ReadAll(*r.Body);
    (void)w.Write(r.Method + " " + r.URL.Path + " " + r.FormValue("q") + " " + body.value());
  });
  ASSERT_FALSE(ts.listen_error());
  Client c(ts.port());
  for (int i = 0; i < 3; ++i) {
    auto res = c.Do("POST", "/p/" + std::to_string(i) + "?q=a%20b", "body" + std::to_string(i));
    EXPECT_EQ(res.result_int(), 200);
    EXPECT_EQ(res.body(), "POST /p/" + std::to_string(i) + " a b body" + std::to_string(i));
  }
  auto res = c.Do("GET", "/last", "", /*close=*/true);
  EXPECT_EQ(res.body(), "GET /last  ");
  EXPECT_EQ(res[bhttp::field::connection], "close");
  EXPECT_EQ(c.ReadToEnd(), "");  // the server closed the connection
  EXPECT_EQ(peers.size(), 1u);
}

// /small fits in one buffered answer, so it gets a length of 5. /big grows past the buffer and
// goes chunked, even though its first write is small. /sized keeps its declared length. A Flush
// before the end forces chunked. No write at all gives a length of 0. A 204 carries no length, and
// writing to it fails.
TEST(ServerTest, ChoosesSizedOrChunkedFraming) {
  const std::string big(100 * 1024, 'x');
  struct Case {
    std::string path;
    std::string want_length;  // "" when absent
    bool want_chunked;
    std::string want_body;
  } cases[] = {
      {"/small", "5", false, "hello"},
      {"/big", "", true, big},
      {"/sized", std::to_string(big.size()), false, big},
      {"/flushed", "", true, "ab"},
      {"/empty", "0", false, ""},
      {"/nocontent", "", false, ""},
  };
  TestServer ts([&](ResponseWriter& w, Request& r) {
    const std::string& p = r.URL.Path;
    if (p == "/small") {
      (void)w.Write("hel");
      (void)w.Write("lo");
    } else if (p == "/big") {
      (void)w.Write(big.substr(0, 10));
      (void)w.Write(big.substr(10));
    } else if (p == "/sized") {
      w.Header().Set("Content-Length", std::to_string(big.size()));
      (void)w.Write(big);
    } else if (p == "/flushed") {
      (void)w.Write("a");
      (void)w.Flush();
      (void)w.Write("b");
    } else if (p == "/nocontent") {
      w.WriteHeader(StatusNoContent);
      // The status was sent as 204, so the write is refused with ErrBodyNotAllowed.
      EXPECT_EQ(w.Write("x").error(), ErrBodyNotAllowed);
    }
  });
  Client c(ts.port());
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.path);
    auto res = c.Do("GET", tc.path);
    EXPECT_EQ(std::string(res[bhttp::field::content_length]), tc.want_length);
    EXPECT_EQ(res.chunked(), tc.want_chunked);
    EXPECT_EQ(res.body(), tc.want_body);
  }
}

TEST(ServerTest, WritingPastDeclaredLengthFails) {
  TestServer ts([](ResponseWriter& w, Request&) {
    // Once 3 bytes are declared, a fourth fails, and the client still reads exactly "abc".
    w.Header().Set("Content-Length", "3");
    EXPECT_TRUE(w.Write("abc").has_value());
    EXPECT_EQ(w.Write("d").error(), ErrContentLength);
  });
  Client c(ts.port());
  EXPECT_EQ(c.Do("GET", "/").body(), "abc");
}

// After WriteHeader, later header changes and a second WriteHeader have no effect: the status
// stays 201 and X-After is absent.
TEST(ServerTest, HeaderIsFrozenAfterWriteHeader) {
  TestServer ts([](ResponseWriter& w, Request&) {
    w.Header().Set("X-Before", "1");
    w.WriteHeader(StatusCreated);
    w.Header().Set("X-After", "1");
    w.WriteHeader(StatusInternalServerError);
    (void)w.Write("ok");
  });
  Client c(ts.port());
  auto res = c.Do("GET", "/");
  EXPECT_EQ(res.result_int(), 201);
  EXPECT_EQ(res["X-Before"], "1");
  EXPECT_EQ(res.count("X-After"), 0u);
}

// HEAD keeps a declared length (1000) even though 12 bytes were written. Without a declaration,
// the length is counted from the writes. No body bytes follow.
TEST(ServerTest, HeadSendsLengthWithoutBodyAndKeepsConnection) {
  TestServer ts([](ResponseWriter& w, Request& r) {
    if (r.URL.Path == "/declared") w.Header().Set("Content-Length", "1000");
    (void)w.Write("twelve bytes");
  });
  Client c(ts.port());
  auto res = c.Do("HEAD", "/declared");
  EXPECT_EQ(res.result_int(), 200);
  EXPECT_EQ(res[bhttp::field::content_length], "1000");
  res = c.Do("HEAD", "/computed");
  EXPECT_EQ(res[bhttp::field::content_length], "12");
  // Had a body been sent, it would be read as the next response.
  res = c.Do("GET", "/computed");
  EXPECT_EQ(res.body(), "twelve bytes");
}

// The interim 100 comes only once the handler reads the body, so the client sends the body after
// reading the status line and the blank line.
TEST(ServerTest, AnswersExpectContinueWhenTheBodyIsRead) {
  TestServer ts([](ResponseWriter& w, Request& r) {
    auto body = ReadAll(*r.Body);
    (void)w.Write("got " + body.value());
  });
  Client c(ts.port());
  c.SendRaw("PUT /x HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n");
  EXPECT_EQ(c.ReadLine(), "HTTP/1.1 100 Continue\r\n");
  EXPECT_EQ(c.ReadLine(), "\r\n");
  c.SendRaw("hello");
  EXPECT_EQ(c.Read().body(), "got hello");
}

// The handler answers without reading the body, so the server closes rather than waiting for the 5
// unsent bytes. Error adds a newline, giving "no\n".
TEST(ServerTest, RejectedExpectContinueClosesWithoutReadingBody) {
  TestServer ts([](ResponseWriter& w, Request&) { Error(w, "no", StatusForbidden); });
  Client c(ts.port());
  c.SendRaw("PUT /x HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n");
  auto res = c.Read();
  EXPECT_EQ(res.result_int(), 403);
  EXPECT_EQ(res.body(), "no\n");
  EXPECT_EQ(res[bhttp::field::connection], "close");
}

// Three cases: an unparseable request line, HTTP/1.1 without a Host, and a bad percent-escape in
// the path.
TEST(ServerTest, MalformedRequestsAnswer400) {
  TestServer ts([](ResponseWriter& w, Request&) { (void)w.Write("never"); });
  for (std::string raw :
       {"GARBAGE\r\n\r\n", "GET /a HTTP/1.1\r\n\r\n", "GET /%zz HTTP/1.1\r\nHost: a\r\n\r\n"}) {
    SCOPED_TRACE(raw);
    Client c(ts.port());
    c.SendRaw(raw);
    EXPECT_TRUE(c.ReadToEnd().starts_with("HTTP/1.1 400 Bad Request\r\n"));
  }
}

// Streams a body of `size` bytes whose byte i is i % 251, sized or chunked.
void SendPatternBody(Client& c, uint64_t size, bool chunked) {
  // One block is 251*4096 bytes, a whole number of pattern periods, so every block starts at
  // pattern position 0 and byte i of the body stays i % 251.
  std::string head = "POST /upload HTTP/1.1\r\nHost: a\r\n";
  head += chunked ? "Transfer-Encoding: chunked\r\n\r\n"
                  : "Content-Length: " + std::to_string(size) + "\r\n\r\n";
  c.SendRaw(head);
  std::string block(251 * 4096, '\0');
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i % 251);
  for (uint64_t sent = 0; sent < size;) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(block.size(), size - sent));
    if (chunked) {
      char line[32];
      // The chunk size line is in hex; the last chunk may be shorter than a block.
      c.SendRaw(std::string_view(line, snprintf(line, sizeof line, "%zx\r\n", n)));
    }
    c.SendRaw(std::string_view(block.data(), n));
    if (chunked) c.SendRaw("\r\n");
    sent += n;
  }
  // The zero-size chunk ends the body, with no trailers.
  if (chunked) c.SendRaw("0\r\n\r\n");
}

// Counts the body and checks every byte against the pattern.
void CountingHandler(ResponseWriter& w, Request& r) {
  std::vector<char> buf(1 << 20);
  // The extra 251 bytes let a comparison start at offset total % 251 (below 251) and still cover a
  // full buffer. After 1000 bytes, for example, it starts at 247.
  std::string pattern(buf.size() + 251, '\0');
  for (size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<char>(i % 251);
  uint64_t total = 0;
  bool pattern_ok = true;
  for (;;) {
    auto n = r.Body->Read(buf.data(), buf.size());
    // A failed body read becomes a 400 carrying the read's message.
    if (!n) return Error(w, n.error().Message(), StatusBadRequest);
    if (*n == 0) break;
    pattern_ok &= std::memcmp(buf.data(), pattern.data() + total % 251, *n) == 0;
    total += *n;
  }
  (void)w.Write(std::to_string(total) + (pattern_ok ? " ok" : " corrupt"));
}

TEST(ServerTest, MultiGiBBodyStreamsInConstantMemory) {
  TestServer ts(CountingHandler);
  const uint64_t size = 3ull << 30;
  // Peak RSS is a high-water mark, so it is taken before the upload. Growth under 64 MiB for a 3
  // GiB body shows the body is not held in memory.
  long before = testing::PeakRssKiB();
  Client c(ts.port());
  SendPatternBody(c, size, /*chunked=*/false);
  EXPECT_EQ(c.Read().body(), std::to_string(size) + " ok");
  long growth_kib = testing::PeakRssKiB() - before;
  EXPECT_LT(growth_kib, 64 * 1024) << "peak RSS grew by " << growth_kib << " KiB";
}

TEST(ServerTest, ChunkedBodyIsDecodedAcrossChunks) {
  TestServer ts(CountingHandler);
  Client c(ts.port());
  const uint64_t size = 64ull << 20;
  // 64 MiB goes out as 66 chunks of up to 1,028,096 bytes.
  SendPatternBody(c, size, /*chunked=*/true);
  EXPECT_EQ(c.Read().body(), std::to_string(size) + " ok");
  // The connection stays usable after a chunked body.
  SendPatternBody(c, 10, /*chunked=*/true);
  EXPECT_EQ(c.Read().body(), "10 ok");
  // Framing that stops in the middle of a chunk: the handler's read waits for the rest. The
  // pause only makes the split likely; the answer must be the same either way.
  c.SendRaw("POST /upload HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n5\r\n");
  // Explicit lengths are used because "\0" would end a C string. The 5-byte chunk arrives as 2
  // bytes, then 3.
  c.SendRaw(std::string_view("\0\1", 2));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // The three remaining data bytes, the chunk's CRLF and the final "0\r\n\r\n" make the 10 bytes.
  c.SendRaw(std::string_view("\2\3\4\r\n0\r\n\r\n", 10));
  EXPECT_EQ(c.Read().body(), "5 ok");
}

TEST(ServerTest, TruncatedBodyIsAnErrorForTheHandler) {
  Events events;
  errors::Error seen;
  TestServer ts([&](ResponseWriter&, Request& r) {
    auto body = ReadAll(*r.Body);
    if (!body) seen = body.error();
    events.Mark("read");
  });
  {
    Client c(ts.port());
    // Only 9 of the declared 100 bytes arrive before the client closes at the end of the scope.
    c.SendRaw("POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 100\r\n\r\nonly this");
  }
  ASSERT_TRUE(events.Wait("read"));
  EXPECT_EQ(seen, ErrUnexpectedEOF);
}

TEST(ServerTest, ClientDisconnectCancelsRequestContext) {
  Events events;
  TestServer ts(BlockUntilCancelled(events));
  auto c = std::make_unique<Client>(ts.port());
  c->SendRaw("GET / HTTP/1.1\r\nHost: a\r\n\r\n");
  ASSERT_TRUE(events.Wait("started"));
  // Destroying the client closes its socket, which must end the handler's context.
  c.reset();
  EXPECT_TRUE(events.Wait("cancelled"));
}

TEST(ServerTest, ShutdownWaitsForActiveRequestWithinDeadline) {
  Events events;
  std::atomic<bool> shut_down{false};
  TestServer ts([&](ResponseWriter& w, Request&) {
    events.Mark("started");
    events.Wait("finish");
    (void)w.Write("finished");
  });
  Client idle(ts.port());
  // Marked in advance so this first exchange does not block. It leaves the idle connection kept
  // alive between requests.
  events.Mark("finish");
  EXPECT_EQ(idle.Do("GET", "/").body(), "finished");
  // Clears "finish" and "started" so the busy request waits, and so its own start can be seen.
  events.Reset();
  Client busy(ts.port());
  busy.SendRaw("GET / HTTP/1.1\r\nHost: a\r\n\r\n");
  ASSERT_TRUE(events.Wait("started"));
  // The 20 s deadline bounds the shutdown if the busy request never finishes.
  auto [ctx, cancel] = context::WithTimeout(context::Background(), std::chrono::seconds(20));
  errors::Error shutdown_err;
  // Shutdown blocks until the busy request ends, so it runs on its own thread.
  std::thread shutdown([&] {
    shutdown_err = ts.server().Shutdown(ctx);
    shut_down = true;
  });
  EXPECT_EQ(idle.ReadToEnd(), "");  // the idle connection was closed: the shutdown is under way
  EXPECT_FALSE(shut_down);          // and waits for the busy request
  events.Mark("finish");
  shutdown.join();
  EXPECT_FALSE(shutdown_err);
  auto res = busy.Read();
  EXPECT_EQ(res.body(), "finished");
  // An answer finished during shutdown tells the client the connection closes.
  EXPECT_EQ(res[bhttp::field::connection], "close");
  EXPECT_EQ(ts.JoinServe(), ErrServerClosed);
  EXPECT_THROW(Client{ts.port()}, boost::system::system_error);  // no longer accepting
  cancel();
}

// A shutdown at any moment of Serve's start ends Serve, also before its first accept is pending.
TEST(ServerTest, ShutdownAsServeStartsEndsServe) {
  // Repeats to catch different interleavings of Serve's start and the shutdown. Port 0 takes any
  // free port.
  for (int i = 0; i < 100; ++i) {
    Server server("127.0.0.1:0", [](ResponseWriter&, Request&) {});
    ASSERT_FALSE(server.Listen());
    std::atomic<bool> returned{false};
    std::thread serving([&] {
      EXPECT_EQ(server.Serve(), ErrServerClosed);
      returned = true;
    });
    // With no requests under way, a shutdown without a deadline returns no error.
    EXPECT_FALSE(server.Shutdown(context::Background()));
    if (!testutil::WaitUntil([&] { return returned.load(); })) {
      ADD_FAILURE() << "Serve did not return after a shutdown, round " << i;
      std::abort();  // the serving thread cannot be ended
    }
    serving.join();
  }
}

TEST(ServerTest, ShutdownPastDeadlineReturnsContextErrorAndCancelsRequest) {
  Events events;
  TestServer ts(BlockUntilCancelled(events));
  Client c(ts.port());
  c.SendRaw("GET / HTTP/1.1\r\nHost: a\r\n\r\n");
  ASSERT_TRUE(events.Wait("started"));
  // The handler waits up to 20 s, far past the 100 ms deadline. Shutdown gives up with
  // DeadlineExceeded, and the request's context is still cancelled.
  auto [ctx, cancel] = context::WithTimeout(context::Background(), std::chrono::milliseconds(100));
  EXPECT_EQ(ts.server().Shutdown(ctx), context::DeadlineExceeded);
  EXPECT_TRUE(events.Wait("cancelled"));
  EXPECT_EQ(ts.JoinServe(), ErrServerClosed);
}

TEST(ServerTest, ListeningOnATakenPortFails) {
  TestServer first([](ResponseWriter&, Request&) {});
  ASSERT_FALSE(first.listen_error());
  Server second("127.0.0.1:" + std::to_string(first.port()), [](ResponseWriter&, Request&) {});
  // The port is still held by the first server, so listening fails, and the system error's text
  // contains "in use".
  auto err = second.ListenAndServe();
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("in use"), std::string::npos) << err.Message();
}

}  // namespace
}  // namespace http
