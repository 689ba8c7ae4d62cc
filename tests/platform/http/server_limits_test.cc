// The server under abuse: framing it must refuse, header, idle and progress time limits, answers
// decided before the body, exceptions, and idle or stalled connections that cost no thread.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "platform/http/conn.h"
#include "platform/http/http.h"
#include "platform/http/server.h"
#include "platform/http/server_test_util.h"
#include "testutil/wait.h"

namespace http {
namespace {

namespace asio = boost::asio;
using testing::Client;
using testing::TestServer;

// Lines the server logged.
class LogLines {
 public:
  std::function<void(const std::string&)> Hook() {
    return [this](const std::string& line) {
      std::lock_guard lock(mu_);
      lines_.push_back(line);
    };
  }
  std::string All() {
    std::lock_guard lock(mu_);
    std::string out;
    for (const auto& l : lines_) out += l + "\n";
    return out;
  }
  bool Contains(std::string_view part) {
    std::lock_guard lock(mu_);
    for (const auto& l : lines_) {
      if (l.find(part) != std::string::npos) return true;
    }
    return false;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// Counts requests and answers "ok".
struct Counting {
  std::atomic<int> served{0};
  Handler handler() {
    return [this](ResponseWriter& w, Request&) {
      ++served;
      (void)w.Write("ok");
    };
  }
};

int ThreadCount() {
  int n = 0;
  for (auto& e : std::filesystem::directory_iterator("/proc/self/task")) n += e.exists();
  return n;
}

TEST(ServerLimitsTest, RefusesFramingThatHidesARequest) {
  Counting counting;
  TestServer ts(counting.handler());
  const std::string hidden = "GET /hidden HTTP/1.1\r\nHost: a\r\n\r\n";
  struct Case {
    std::string name, head;
    int code;
  };
  std::vector<Case> cases = {
      {"gzip coding", "Transfer-Encoding: gzip\r\n", 400},
      {"unknown coding", "Transfer-Encoding: xchunked\r\n", 400},
      {"chunked not last", "Transfer-Encoding: chunked, gzip\r\n", 400},
      {"two codings fields", "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", 400},
      {"length and coding", "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n", 400},
      {"length of 2^63", "Content-Length: 9223372036854775808\r\n", 400},
      {"length of 2^64-1", "Content-Length: 18446744073709551615\r\n", 400},
      {"length past 2^64", "Content-Length: 18446744073709551616\r\n", 400},
      {"two hosts", "Host: b\r\n", 400},
      {"header over the limit", "X-Big: " + std::string(2 << 20, 'a') + "\r\n", 431},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(ts.port());
    client.SendRaw("POST /a HTTP/1.1\r\nHost: a\r\n" + c.head + "\r\n" + hidden);
    std::string got = client.ReadToEnd();
    EXPECT_TRUE(got.starts_with("HTTP/1.1 " + std::to_string(c.code))) << got.substr(0, 80);
    EXPECT_EQ(got.find("HTTP/1.1 200"), std::string::npos);
  }
  EXPECT_EQ(counting.served, 0);
}

// A chunk-size line or the line end after a chunk's data with a bare line feed fails the body
// read (the handler answers 400 here, as the JSON routes do) and the connection closes.
TEST(ServerLimitsTest, BareLineFeedsInChunkedFramingFailTheBody) {
  TestServer ts([](ResponseWriter& w, Request& r) {
    auto body = ReadAll(*r.Body);
    w.WriteHeader(body ? 200 : 400);
    (void)w.Write(body ? *body : body.error().Message());
  });
  const std::string head = "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n";
  struct Case {
    std::string name, body;
    int code;
  };
  const Case cases[] = {
      {"well formed", "5\r\nhe\nlo\r\n0\r\n\r\n", 200},
      {"bare LF after the size", "5\nhello\n0\n\n", 400},
      {"bare LF after the data", "5\r\nhello\n0\r\n\r\n", 400},
      {"bare LF after the last size", "5\r\nhello\r\n0\n\n", 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(ts.port());
    client.SendRaw(head + c.body);
    if (c.code == 200) {
      EXPECT_EQ(client.Read().body(), "he\nlo");
      continue;
    }
    // The answer comes, then the connection closes.
    std::string got = client.ReadToEnd();
    EXPECT_TRUE(got.starts_with("HTTP/1.1 400")) << got;
  }
}

TEST(ServerLimitsTest, LargeFieldsAndTrailersAreServedNotFatal) {
  Counting counting;
  TestServer ts(counting.handler());
  std::string big(70000, 'v');
  {
    Client c(ts.port());
    c.SendRaw("GET / HTTP/1.1\r\nHost: a\r\nX-Value: " + big + "\r\n" + big + ": name\r\n\r\n");
    EXPECT_EQ(c.Read().result_int(), 200);
  }
  {
    Client c(ts.port());
    c.SendRaw(
        "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nx\r\n0\r\nX-T: " +
        big + "\r\n\r\n");
    EXPECT_EQ(c.Read().result_int(), 200);
  }
  EXPECT_EQ(counting.served, 2);
}

TEST(ServerLimitsTest, SlowHeaderAndIdleConnectionsAreClosed) {
  Counting counting;
  ServerOptions options;
  options.HeaderTimeout = std::chrono::milliseconds(300);
  options.IdleTimeout = std::chrono::milliseconds(500);
  TestServer ts(counting.handler(), options);

  Client slow(ts.port());
  std::atomic<bool> closed{false};
  // Keeps sending header bytes, never the end of the header.
  std::thread dribble([&] {
    boost::system::error_code ec;
    asio::write(slow.socket(), asio::buffer("GET / HTTP/1.1\r\n", 16), ec);
    for (int i = 0; i < 400 && !ec && !closed; ++i) {
      asio::write(slow.socket(), asio::buffer("X: y\r\n", 6), ec);
      // The pace of a slow client is what is tested, not a wait for something to happen.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  Client idle(ts.port());
  EXPECT_EQ(idle.Do("GET", "/").result_int(), 200);
  // Each read ends once the server closes its side; without a limit they would block forever
  // (the dribble stops after 20 s, which fails the first check).
  EXPECT_EQ(idle.ReadToEnd(), "");
  std::string slow_got = slow.ReadToEnd();
  closed = true;
  dribble.join();
  EXPECT_EQ(slow_got, "");
  EXPECT_EQ(counting.served, 1);
}

// A connection that never sends its first header is closed by the header limit, not kept for the
// idle limit (the TLS test has the same for a handshake left unfinished).
TEST(ServerLimitsTest, ANewConnectionThatSendsNothingIsClosedByTheHeaderLimit) {
  Counting counting;
  ServerOptions options;
  options.HeaderTimeout = std::chrono::milliseconds(200);
  options.IdleTimeout = std::chrono::hours(1);
  TestServer ts(counting.handler(), options);
  Client silent(ts.port());
  // The read ends once the server closes its side; with only the idle limit it would block.
  EXPECT_EQ(silent.ReadToEnd(), "");
  EXPECT_EQ(counting.served, 0);
}

TEST(ServerLimitsTest, AnswerDecidedBeforeTheBodyGoesOutAtOnce) {
  TestServer ts([](ResponseWriter& w, Request&) { Error(w, "no room", 507); });
  Client c(ts.port());
  // The client sends the header and then waits for the answer before sending its body.
  c.SendRaw("PUT /a HTTP/1.1\r\nHost: a\r\nContent-Length: 100000000\r\n\r\n");
  auto res = c.Read();
  EXPECT_EQ(res.result_int(), 507);
  EXPECT_EQ(res[boost::beast::http::field::connection], "close");
  EXPECT_EQ(c.ReadToEnd(), "");
}

TEST(ServerLimitsTest, BodyAlreadyArrivedIsDrainedAndConnectionKept) {
  TestServer ts([](ResponseWriter& w, Request&) { (void)w.Write("early"); });
  Client c(ts.port());
  auto res = c.Do("POST", "/a", std::string(1000, 'b'));
  EXPECT_EQ(res.body(), "early");
  EXPECT_EQ(c.Do("GET", "/b").body(), "early");
}

// What a handler saw when its transfer stalled.
struct Stalls {
  std::atomic<int> started{0};
  std::atomic<int> no_progress{0};  // ended with ErrNoProgress and its context cancelled
};

// Bodies that stop coming: the exchanges park without a thread while they wait, and each ends
// at the progress limit with its connection closed and its context cancelled (an upload's
// handler rolls back as on a dropped connection).
TEST(ServerLimitsTest, StalledBodiesHoldNoThreadAndEndAtTheProgressLimit) {
  constexpr int kClients = 200;
  Stalls stalls;
  ServerOptions options;
  options.ProgressTimeout = std::chrono::milliseconds(1500);
  TestServer ts(
      [&](ResponseWriter& w, Request& r) {
        if (r.URL.Path != "/up") return (void)w.Write("ok");
        ++stalls.started;
        char buf[4096];
        for (;;) {
          auto n = r.Body->Read(buf, sizeof buf);
          if (!n) {
            if (errors::Is(n.error(), detail::ErrNoProgress) && r.Context().Done()) {
              ++stalls.no_progress;
            }
            return;
          }
          if (*n == 0) return;
        }
      },
      options);
  int before = ThreadCount();
  const std::string heads[] = {
      "POST /up HTTP/1.1\r\nHost: a\r\nContent-Length: 1000\r\n\r\nabc",
      "POST /up HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n4\r\nde",
  };
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<Client>(ts.port()));
    clients.back()->SendRaw(heads[i % 2]);
  }
  ASSERT_TRUE(testutil::WaitUntil([&] { return stalls.started == kClients; }));
  EXPECT_EQ(Client(ts.port()).Do("GET", "/").body(), "ok");
  EXPECT_LE(ThreadCount(), before + 4);
  ASSERT_TRUE(testutil::WaitUntil([&] { return stalls.no_progress == kClients; }))
      << stalls.no_progress;
  for (auto& c : clients) EXPECT_EQ(c->ReadToEnd(), "");
}

// A 64 MiB answer, sent from a file at "/file" and written in pieces elsewhere; how its
// transfer ended goes into stalls.
struct BigAnswer {
  static constexpr int64_t kSize = 64 << 20;

  explicit BigAnswer(std::string name) : path(::testing::TempDir() + "/" + name) {
    std::ofstream f(path, std::ios::binary);
    std::string piece(1 << 20, 'f');
    for (int64_t i = 0; i < kSize; i += piece.size()) f << piece;
  }
  ~BigAnswer() { std::filesystem::remove(path); }

  Handler Serve(Stalls& stalls) const {
    return [this, &stalls](ResponseWriter& w, Request& r) {
      ++stalls.started;
      errors::Error err;
      if (r.URL.Path == "/file") {
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        auto sent = w.SendFile(fd, 0, kSize);
        ::close(fd);
        if (!sent) err = sent.error();
      } else {
        std::string piece(64 * 1024, 'w');
        for (int64_t i = 0; i < kSize && !err; i += piece.size()) {
          if (auto n = w.Write(piece); !n) err = n.error();
        }
      }
      if (errors::Is(err, detail::ErrNoProgress) && r.Context().Done()) ++stalls.no_progress;
    };
  }

  // A client asking for the written answer, and one asking for the file.
  static std::vector<std::unique_ptr<Client>> AskBoth(int port) {
    std::vector<std::unique_ptr<Client>> clients;
    for (std::string target : {"/write", "/file"}) {
      clients.push_back(std::make_unique<Client>(port));
      clients.back()->SendRaw("GET " + target + " HTTP/1.1\r\nHost: a\r\n\r\n");
    }
    return clients;
  }

  std::string path;
};

// Answers whose client stops reading, written and sent from a file: the write fails at the
// progress limit, the connection closes and the request's context is cancelled.
TEST(ServerLimitsTest, StalledAnswersEndAtTheProgressLimit) {
  BigAnswer answer("stalled_answer");
  Stalls stalls;
  ServerOptions options;
  options.ProgressTimeout = std::chrono::milliseconds(1500);
  TestServer ts(answer.Serve(stalls), options);
  std::vector<std::unique_ptr<Client>> clients = BigAnswer::AskBoth(ts.port());
  ASSERT_TRUE(testutil::WaitUntil([&] { return stalls.no_progress == 2; }))
      << stalls.started << " started, " << stalls.no_progress << " ended at the limit";
  // What had been sent before is there, then the end of the connection.
  for (auto& c : clients) EXPECT_LT(c->ReadToEnd().size(), static_cast<size_t>(BigAnswer::kSize));
}

// Clients that read slowly but steadily make progress, although the server's socket stays
// short of the free room that makes it writable for longer than the limit: they are kept.
TEST(ServerLimitsTest, SlowSteadyReadersAreKept) {
  BigAnswer answer("slow_answer");
  Stalls stalls;
  ServerOptions options;
  options.ProgressTimeout = std::chrono::milliseconds(1000);
  TestServer ts(answer.Serve(stalls), options);
  std::vector<std::unique_ptr<Client>> clients = BigAnswer::AskBoth(ts.port());
  // 16 KiB per client every 50 ms (320 KiB/s) for five progress limits.
  std::vector<int64_t> got(clients.size());
  char chunk[16 * 1024];
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
       std::chrono::steady_clock::now() < until;) {
    for (size_t i = 0; i < clients.size(); ++i) {
      boost::system::error_code ec;
      got[i] += static_cast<int64_t>(clients[i]->socket().read_some(asio::buffer(chunk), ec));
      ASSERT_FALSE(ec) << "client " << i << " after " << got[i] << " bytes: " << ec.message();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(stalls.no_progress, 0);
}

TEST(ServerLimitsTest, ExceptionEndsOnlyItsConnection) {
  LogLines log;
  ServerOptions options;
  options.ErrorLog = log.Hook();
  TestServer ts(
      [](ResponseWriter& w, Request& r) {
        if (r.URL.Path == "/throw") throw std::length_error("field value too large");
        if (r.URL.Path == "/alloc") throw std::bad_alloc();
        (void)w.Write("fine");
      },
      options);
  for (std::string path : {"/throw", "/alloc"}) {
    Client c(ts.port());
    c.SendRaw("GET " + path + " HTTP/1.1\r\nHost: a\r\n\r\n");
    EXPECT_EQ(c.ReadToEnd(), "");
  }
  EXPECT_TRUE(log.Contains("field value too large"));
  EXPECT_EQ(Client(ts.port()).Do("GET", "/").body(), "fine");
}

TEST(ServerLimitsTest, IdleConnectionsHoldNoThread) {
  Counting counting;
  ServerOptions options;
  TestServer ts(counting.handler(), options);
  int before = ThreadCount();
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < 300; ++i) {
    clients.push_back(std::make_unique<Client>(ts.port()));
    EXPECT_EQ(clients.back()->Do("GET", "/").result_int(), 200);
  }
  // Every one of them is still usable, and none holds a thread.
  for (auto& c : clients) EXPECT_EQ(c->Do("GET", "/").result_int(), 200);
  EXPECT_LE(ThreadCount(), before + 8 + 1);
  EXPECT_EQ(counting.served, 600);
}

TEST(ServerLimitsTest, PipelinedRequestsAreAnsweredInOrder) {
  TestServer ts([](ResponseWriter& w, Request& r) { (void)w.Write(r.URL.Path); });
  Client c(ts.port());
  c.SendRaw(
      "GET /1 HTTP/1.1\r\nHost: a\r\n\r\nPOST /2 HTTP/1.1\r\nHost: a\r\nContent-Length: 2\r\n\r\n"
      "xyGET /3 HTTP/1.1\r\nHost: a\r\n\r\n");
  EXPECT_EQ(c.Read().body(), "/1");
  EXPECT_EQ(c.Read().body(), "/2");
  EXPECT_EQ(c.Read().body(), "/3");
}

}  // namespace
}  // namespace http
