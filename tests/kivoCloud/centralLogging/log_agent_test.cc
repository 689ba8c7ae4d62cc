/*
 * Tests the log agent, which reads lines from a followed log file and forwards them through a
 * MessagesClient to a MessageSender. It also tests how that client stops, and how RestSender reads
 * a server's answer. The fixture makes a temporary directory where logs/registry.INFO is a symlink
 * to a file outside logs, starts an agent with short timings, and appends text to the link's
 * target. Tests then poll FakeSender until the expected content shows up. Each test ends by
 * stopping the agent under a bounded context.
 */
#include "kivoCloud/centralLogging/log_agent.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "kivoCloud/centralLogging/rest_sender.h"
#include "kivoCloud/http_clients/http_clients.h"
#include "platform/http/server_test_util.h"
#include "testutil/temp_dir.h"
#include "testutil/wait.h"

namespace kivoCloud::centralLogging {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Records what it is asked to send; fails while `down` is set; while `slow` is set, each send
// takes until its context ends.
class FakeSender : public MessageSender {
 public:
  // attempts is counted before slow and down are checked, so it includes sends that failed or were
  // cut off by their context.
  errors::Error Send(const context::Context& ctx, Message message) override {
    ++attempts;
    if (slow) {
      testutil::WaitUntil([&] { return ctx.Done(); }, 30s);
      return ctx.Err();
    }
    // The lock covers both the down check and the append, so Sent() never sees a half-finished
    // push_back.
    std::lock_guard lock(mu);
    if (down) return errors::New("log server unreachable");
    sent.push_back(message.Content);
    return {};
  }
  // Returns a copy taken under the lock, so the test thread can iterate over it while the sending
  // thread keeps appending.
  std::vector<std::string> Sent() {
    std::lock_guard lock(mu);
    return sent;
  }
  // Every line sent so far, in order.
  std::string Lines() {
    std::string all;
    // Each sent content starts with its own "\n", as the tests below expect, so plain
    // concatenation keeps the line boundaries.
    for (const std::string& content : Sent()) all += content;
    return all;
  }
  std::mutex mu;
  std::vector<std::string> sent;
  // These flags are atomic because the test thread flips them while the client's sending thread
  // reads them.
  std::atomic<bool> down{false};
  std::atomic<bool> slow{false};
  std::atomic<int> attempts{0};
};

class LogAgentTest : public ::testing::Test {
 protected:
  // The dated file in logs only makes the directory realistic; the agent is meant to follow
  // registry.INFO alone.
  LogAgentTest() {
    fs::create_directories(dir_.path() / "logs");
    std::ofstream{log_file_};
    // The link's target lies outside logs, so the agent has to resolve the symlink to find the
    // text Log() appends.
    fs::create_symlink(log_file_, logs_ + "/registry.INFO");
    std::ofstream(logs_ + "/registry.log.INFO.20261216");  // a dated file: not followed itself
  }
  // The agent is returned still running, so every test must call Stop on it. Flush every 300 ms
  // and poll every 10 ms keep the waits short; a failed send waits 100 ms before retrying.
  std::unique_ptr<LogAgent> Start() {
    MessagesClient::Timing client_timing{.RetryDelay = 100ms, .StopRetryDelay = 50ms};
    client_ = std::make_shared<MessagesClient>(sender_, 100, client_timing);
    LogAgent::Timing timing{.FlushInterval = 300ms, .PausedRetry = 50ms, .PollInterval = 10ms};
    auto agent = LogAgent::New(client_, logs_, {}, timing);
    EXPECT_TRUE(agent) << agent.error().Message();
    EXPECT_FALSE((*agent)->Run());
    return std::move(*agent);
  }
  void Log(const std::string& text) {
    // The stream is reopened in append mode on every call and closed at the end of scope, which
    // flushes the text to disk where the agent's polling can read it.
    std::ofstream out(log_file_, std::ios::app);
    out << text;
  }
  // Each cancel function is kept in a static vector that lives as long as the process and is never
  // called. The context therefore ends only at its deadline and is not cancelled when this
  // function returns.
  static context::Context Within(std::chrono::milliseconds d) {
    static std::vector<context::CancelFunc> keep;
    auto [ctx, cancel] = context::WithTimeout(context::Background(), d);
    keep.push_back(cancel);
    return ctx;
  }

  testutil::TempDir dir_;
  // These initialisers depend on dir_ being declared, and so built, before them.
  std::string logs_ = (dir_.path() / "logs").string();
  std::string log_file_ = (dir_.path() / "registry.log.INFO.1").string();
  std::shared_ptr<FakeSender> sender_ = std::make_shared<FakeSender>();
  std::shared_ptr<MessagesClient> client_;
};

// One newline-terminated line arrives as one message, with the newline moved to the front: "I1216
// first line\n" is sent as "\nI1216 first line".
TEST_F(LogAgentTest, ALineArrivesWithinTheFlushIntervalAfterANewline) {
  auto agent = Start();
  Log("I1216 first line\n");
  ASSERT_TRUE(testutil::WaitUntil([&] { return !sender_->Sent().empty(); }, 5s));
  EXPECT_EQ(sender_->Sent(), (std::vector<std::string>{"\nI1216 first line"}));
  agent->Stop(Within(2s));
}

// The first message is cut at a line boundary once it reaches kBatchBytes. Each line is 100 bytes
// in sent form ("\n" plus 99 letters), so the cut falls less than 100 bytes past the limit. The
// remainder goes out at the next flush tick.
TEST_F(LogAgentTest, AFullBatchGoesAtOnceAndTheRestAtTheTick) {
  auto agent = Start();
  std::string lines;
  for (int i = 0; i < 100; ++i) lines += std::string(99, 'a' + i % 26) + "\n";  // 10,000 bytes
  Log(lines);
  ASSERT_TRUE(testutil::WaitUntil([&] { return sender_->Sent().size() >= 2; }, 5s));
  auto sent = sender_->Sent();
  EXPECT_GE(sent[0].size(), LogAgent::kBatchBytes);
  EXPECT_LT(sent[0].size(), LogAgent::kBatchBytes + 100);
  std::string expected;
  // The loop steps through the logged text 100 bytes at a time; substr(i, 99) is one line without
  // its newline, and the newline is placed in front.
  for (size_t i = 0; i < lines.size(); i += 100) expected += "\n" + lines.substr(i, 99);
  EXPECT_EQ(sender_->Lines(), expected);
  agent->Stop(Within(2s));
}

TEST_F(LogAgentTest, NothingIsLostWhileTheServerIsDown) {
  sender_->down = true;
  auto agent = Start();
  std::string expected;
  for (int i = 0; i < 50; ++i) {
    Log("line " + std::to_string(i) + "\n");
    expected += "\nline " + std::to_string(i);
    if (i == 10) {
      ASSERT_TRUE(testutil::WaitUntil([&] { return !client_->Running(); }, 5s));
    }
  }
  std::this_thread::sleep_for(500ms);  // the outage is the thing under test
  EXPECT_TRUE(sender_->Sent().empty());
  sender_->down = false;
  ASSERT_TRUE(testutil::WaitUntil([&] { return sender_->Lines() == expected; }, 10s))
      << sender_->Lines();
  agent->Stop(Within(2s));
}

TEST_F(LogAgentTest, StopSendsWhatWasReadWithinTheDeadline) {
  auto agent = Start();
  Log("last words\n");
  // 200 ms is twenty polls but shorter than the 300 ms flush interval, so only Stop can send this
  // line. Stop must do so before it returns.
  std::this_thread::sleep_for(200ms);  // read (10 ms polls), not yet flushed by the tick
  agent->Stop(Within(2s));
  EXPECT_EQ(sender_->Lines(), "\nlast words");
  agent->Stop(Within(1s));  // a second stop only logs
}

// Five messages are queued behind a send that blocks until its context ends. Stop's 200 ms
// deadline ends that send, and Stop reports an error. Waiting another 200 ms afterwards shows the
// other four are never attempted.
TEST(MessagesClientStop, EndsTheSendInFlightAtTheDeadlineAndSendsNothingAfter) {
  auto sender = std::make_shared<FakeSender>();
  sender->slow = true;
  MessagesClient client(sender, 100, {.RetryDelay = 100ms, .StopRetryDelay = 10ms});
  ASSERT_FALSE(client.Start());
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(client.Offer(Message{}));
  ASSERT_TRUE(testutil::WaitUntil([&] { return sender->attempts == 1; }, 5s));
  auto [ctx, cancel] = context::WithTimeout(context::Background(), 200ms);
  EXPECT_TRUE(client.Stop(ctx));  // the deadline ended the drain
  cancel();
  std::this_thread::sleep_for(200ms);  // time for attempts that must not come
  EXPECT_EQ(sender->attempts, 1);
}

// With a one-hour retry delay, the test only finishes quickly if Stop cuts the retry wait short.
// attempts stays at 1, so stopping does not retry the failed message either.
TEST(MessagesClientStop, AStopDuringTheRetryWaitGivesUpAtOnce) {
  auto sender = std::make_shared<FakeSender>();
  sender->down = true;
  MessagesClient client(sender, 100, {.RetryDelay = 1h, .StopRetryDelay = 10ms});
  ASSERT_FALSE(client.Start());
  ASSERT_TRUE(client.Offer(Message{}));
  ASSERT_TRUE(testutil::WaitUntil([&] { return !client.Running(); }, 5s));
  auto [ctx, cancel] = context::WithTimeout(context::Background(), 1h);
  EXPECT_FALSE(client.Stop(ctx));  // the sending thread ended before the deadline
  cancel();
  EXPECT_EQ(sender->attempts, 1);
}

// A missing path and a regular file are both refused, and the file case has an exact message. A
// real directory is accepted, and its writability probe file must be gone afterwards.
TEST(LogAgentNew, RefusesWhatIsNoWritableDirectory) {
  testutil::TempDir dir;
  auto client = std::make_shared<MessagesClient>(std::make_shared<FakeSender>());
  auto missing = LogAgent::New(client, dir.str() + "/nope", {});
  ASSERT_FALSE(missing);
  std::ofstream(dir.str() + "/file");
  auto file = LogAgent::New(client, dir.str() + "/file", {});
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().Message(), "path \"" + dir.str() + "/file\" is not a directory");
  EXPECT_TRUE(LogAgent::New(client, dir.str(), {}));
  EXPECT_FALSE(fs::exists(dir.str() + "/.test-if-dir-is-writable"));
}

TEST(RestSender, OnlyAnOKAnswerIsASuccess) {
  // mode is atomic because it is written here and read on the server's handler thread.
  std::atomic<int> mode{0};
  std::string seen;
  http::testing::TestServer server([&](http::ResponseWriter& w, http::Request& r) {
    seen = http::ReadAll(*r.Body).value_or("");
    if (mode == 0) {
      w.Write("{\"status\":\"OK\",\"message\":\"\",\"body\":null}\n");
    } else if (mode == 1) {
      w.Write("{\"status\":\"FAIL\",\"message\":\"disk full\"}\n");
    } else {
      w.WriteHeader(500);
    }
  });
  std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/log";
  RestSender sender(url, "registry",
                    std::make_shared<http_clients::PlainHttpClient>(http::ClientConfig{}));
  Message m;
  m.Content = "\n<b> & c";
  const context::Context& ctx = context::Background();
  EXPECT_FALSE(sender.Send(ctx, m));
  EXPECT_NE(seen.find(R"("service":"registry","host":"","content":"\n\u003cb\u003e \u0026 c"})"),
            std::string::npos)
      << seen;
  mode = 1;
  EXPECT_EQ(sender.Send(ctx, m).Message(),
            "failed to send log message to \"" + url + "\", server response was: FAIL disk full");
  mode = 2;
  EXPECT_EQ(sender.Send(ctx, m).Message(),
            "failed to send log message to \"" + url +
                "\": server responded with status code \"500 Internal Server Error\"");
}

// The status line is reported as the server wrote it, reason phrase included.
TEST(RestSender, ReportsTheStatusLineAsReceived) {
  // A hand-written socket server is used because the test needs an answer with its own reason
  // phrase. The zeroed sin_port asks the kernel for a free port, which getsockname reads back.
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  socklen_t len = sizeof addr;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  std::thread store([listener] {
    int conn = ::accept(listener, nullptr, nullptr);
    char buf[4096];
    (void)::read(conn, buf, sizeof buf);  // the whole small request
    std::string_view answer = "HTTP/1.1 503 Try Later\r\nContent-Length: 0\r\n\r\n";
    (void)::write(conn, answer.data(), answer.size());
    ::close(conn);
  });
  std::string url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/log";
  RestSender sender(url, "registry",
                    std::make_shared<http_clients::PlainHttpClient>(http::ClientConfig{}));
  EXPECT_EQ(sender.Send(context::Background(), Message{}).Message(),
            "failed to send log message to \"" + url +
                "\": server responded with status code \"503 Try Later\"");
  // The join comes after Send, because the server thread only exits after it has answered that one
  // request.
  store.join();
  ::close(listener);
}

}  // namespace
}  // namespace kivoCloud::centralLogging
