/*
 * Tests LogWriter, which writes Formatable entries into one directory per service under a root,
 * rotates files by size and by day, and deletes old files. It also tests CleanLogs, how Message
 * and eventLog::Event format themselves, and MessagesServer, which queues entries from many
 * threads for one writing loop. Entry is the smallest Formatable: its Name picks the service
 * directory. The clock is passed to LogWriter as a lambda that returns a local `now`, so tests
 * move time by assigning to it. Helper functions build local times, list regular files, read whole
 * files and set file times.
 */
#include "kivoCloud/centralLogging/log_writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "kivoCloud/centralLogging/messages_server.h"
#include "kivoCloud/eventLog/event.h"
#include "platform/fmt/fmt.h"
#include "testutil/names.h"
#include "testutil/temp_dir.h"
#include "testutil/wait.h"

namespace kivoCloud::centralLogging {
namespace {

namespace fs = std::filesystem;
using std::chrono::hours;

// Name() picks the service directory and the file prefix; Format() is the text written as one
// line.
struct Entry : Formatable {
  Entry(std::string service, std::string text)
      : service(std::move(service)), text(std::move(text)) {}
  std::string Name() const override { return service; }
  std::string Format() const override { return text; }
  std::string service;
  std::string text;
};

// A local time point.
Time Local(int year, int month, int day, int hour, int minute, int second = 0) {
  // tm_isdst = -1 lets mktime work out daylight saving time, so the fields are read as local
  // wall-clock time, matching the local times in the header and file names.
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

// The regular files in dir, by name.
std::set<std::string> Files(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    // is_regular_file follows links, so the svc.log symlink would otherwise count as a file; the
    // is_symlink check leaves it out.
    if (e.is_regular_file() && !e.is_symlink()) out.insert(e.path().filename().string());
  }
  return out;
}

std::string Read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void SetModTime(const fs::path& p, Time t) {
  // Both entries, access time and modification time, get the same seconds and nanoseconds.
  // AT_SYMLINK_NOFOLLOW changes a link's own times rather than its target's.
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  struct timespec times[2] = {{ns / 1000000000, ns % 1000000000},
                              {ns / 1000000000, ns % 1000000000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
}

// sizeof counts the terminating NUL, hence the -1. The date has a fixed width, so every header
// line has this length.
constexpr size_t kHeader = sizeof("Log file created at: 2024/01/05 10:00:00\n") - 1;

// A Message formats as host, machine name in parentheses, content, then a trailing space. An Event
// sorts keys at every level and escapes <, > and &. Any JSON that is not an object is refused.
TEST(LogFormatTest, MessageAndEventLines) {
  Message m;
  m.MachineName = "m1";
  m.Service = "svc";
  m.Host = "10.0.0.1:5";
  m.Content = "a\nb";
  EXPECT_EQ(m.Name(), "svc");
  EXPECT_EQ(m.Format(), "10.0.0.1:5 (m1) a\nb ");
  auto event = eventLog::Event::FromJSON(
      nlohmann::json::parse(R"({"z":1,"a":"<b>&","m":{"y":[1.5,null],"b":true}})"));
  ASSERT_TRUE(event);
  EXPECT_EQ(event->Name(), "event");
  EXPECT_EQ(event->Format(), R"({"a":"\u003cb\u003e\u0026","m":{"b":true,"y":[1.5,null]},"z":1})");
  for (const char* bad : {"[1]", "\"x\"", "3", "null"}) {
    EXPECT_FALSE(eventLog::Event::FromJSON(nlohmann::json::parse(bad))) << bad;
  }
}

// The first file ends up at kHeader + 2 + (first_line - 3) + 1 = kHeader + first_line bytes. For
// 999,999 bytes everything stays in one file. For exactly 1,000,000 the second write would reach
// the limit, so the writer rotates first and there are two files.
TEST(LogWriterTest, SizeRotationComesBeforeTheWriteThatReachesTheLimit) {
  struct Case {
    size_t first_line;  // bytes written after the header
    size_t files;       // files afterwards
  };
  // MaxFileSize 1 is 1,000,000 bytes; the header line counts.
  for (Case c : {Case{1000000 - kHeader - 1, 1}, Case{1000000 - kHeader, 2}}) {
    SCOPED_TRACE(c.first_line);
    testutil::TempDir dir;
    Time now = Local(2024, 1, 5, 10, 0);
    LogWriterOptions options{.MaxFileSize = 1};
    {
      // The writer lives in an inner scope so it is destroyed before the files are counted.
      LogWriter writer(dir.str(), options, [&] { return now; });
      ASSERT_FALSE(writer.Write(Entry("svc", "x")));  // creates the file: header + "x\n"
      // "x\n" plus the line (with its "\n") make the first file's size.
      ASSERT_FALSE(writer.Write(Entry("svc", std::string(c.first_line - 3, 'y'))));
    }
    EXPECT_EQ(Files(dir.path() / "svc").size(), c.files);
  }
}

// Each 999,000-byte line would push the current file past 1,000,000 bytes, so each write after the
// first rotates. All three happen within the same clock second, yet three separate files must
// remain.
TEST(LogWriterTest, RotationsWithinOneSecondKeepEveryFile) {
  testutil::TempDir dir;
  Time now = Local(2024, 1, 5, 10, 0);
  {
    LogWriter writer(dir.str(), {.MaxFileSize = 1}, [&] { return now; });
    for (char c : std::string("abc"))
      ASSERT_FALSE(writer.Write(Entry("svc", std::string(999000, c))));
  }
  std::set<std::string> files = Files(dir.path() / "svc");
  ASSERT_EQ(files.size(), 3u);
  std::string all;
  for (const auto& f : files) all += Read(dir.path() / "svc" / f);
  for (char c : std::string("abc")) EXPECT_NE(all.find(std::string(999000, c)), std::string::npos);
  // The link names the newest file, which holds the last line.
  std::string newest = fs::read_symlink(dir.path() / "svc" / "svc.log").string();
  EXPECT_TRUE(files.contains(newest));
  EXPECT_NE(Read(dir.path() / "svc" / newest).find(std::string(999000, 'c')), std::string::npos);
}

// Rotation compares the day of the month with the current file's creation day. A write at 00:00:01
// on the 6th makes a second file. A file created on the 6th is still current on 6 February. The
// 7th makes a third file.
TEST(LogWriterTest, DayRotationComparesTheDayOfTheMonth) {
  testutil::TempDir dir;
  Time now = Local(2024, 1, 5, 10, 0);
  LogWriter writer(dir.str(), {.RotateAtEndOfDay = true}, [&] { return now; });
  struct Step {
    Time at;
    size_t files;
  };
  for (Step s : {Step{Local(2024, 1, 5, 10, 0), 1}, Step{Local(2024, 1, 5, 23, 59, 59), 1},
                 Step{Local(2024, 1, 6, 0, 0, 1), 2},
                 // created on the 6th: the 6th of the next month is the same day of the month
                 Step{Local(2024, 2, 6, 12, 0), 2}, Step{Local(2024, 2, 7, 0, 0), 3}}) {
    now = s.at;
    ASSERT_FALSE(writer.Write(Entry("svc", "line")));
    EXPECT_EQ(Files(dir.path() / "svc").size(), s.files);
  }
  // The header line carries the creation time.
  std::string newest = fs::read_symlink(dir.path() / "svc" / "svc.log").string();
  // The writer is still open here, so Flush is needed before the file is read.
  writer.Flush();
  EXPECT_TRUE(
      Read(dir.path() / "svc" / newest).starts_with("Log file created at: 2024/02/07 00:00:00\n"));
  EXPECT_TRUE(newest.starts_with("svc.log.20240207-000000."));
}

// With a 7-day limit, 7 days 11 h 59 min rounds to 7 days and is kept, while 7 days 12 h rounds to
// 8 and is removed. The link is removed for its own 9-day age even though its target is fresh.
TEST(CleanLogsTest, AgeInDaysIsRoundedToTheNearestDay) {
  testutil::TempDir dir;
  Time now = Local(2024, 3, 20, 12, 0);
  struct Case {
    std::string name;
    std::chrono::minutes age;
    bool kept;
  };
  const std::vector<Case> cases = {
      {"fresh", std::chrono::minutes(0), true},
      {"7d11h", hours(7 * 24 + 11), true},
      {"7d11h59m", hours(7 * 24 + 11) + std::chrono::minutes(59), true},
      {"7d12h", hours(7 * 24 + 12), false},
      {"30d", hours(30 * 24), false},
  };
  for (const Case& c : cases) {
    std::ofstream(dir.path() / c.name) << "x";
    SetModTime(dir.path() / c.name, now - c.age);
  }
  // A link is judged by its own time, not by its target's.
  fs::create_symlink("fresh", dir.path() / "old-link");
  SetModTime(dir.path() / "old-link", now - hours(9 * 24));
  ASSERT_FALSE(CleanLogs(dir.str(), 7, now));
  for (const Case& c : cases) EXPECT_EQ(fs::exists(dir.path() / c.name), c.kept) << c.name;
  EXPECT_FALSE(fs::is_symlink(dir.path() / "old-link"));
  EXPECT_TRUE(CleanLogs((dir.path() / "missing").string(), 7, now)
                  .Message()
                  .starts_with("failed reading log directory "));
}

// The old file is 8 days old against a limit of 7. The test polls for its removal rather than
// checking right after Write returns.
TEST(LogWriterTest, ARotationRunsTheRetentionPass) {
  testutil::TempDir dir;
  Time now = Local(2024, 3, 20, 12, 0);
  fs::create_directories(dir.path() / "svc");
  std::ofstream(dir.path() / "svc" / "svc.log.old") << "x";
  SetModTime(dir.path() / "svc" / "svc.log.old", now - hours(8 * 24));
  LogWriter writer(dir.str(), {.DaysToKeepFiles = 7}, [&] { return now; });
  ASSERT_FALSE(writer.Write(Entry("svc", "first")));  // the first file is a rotation too
  EXPECT_TRUE(testutil::WaitUntil([&] { return !fs::exists(dir.path() / "svc" / "svc.log.old"); }));
}

// Names are reduced to one directory directly under the root: "../x" becomes x, "a/../../../b"
// becomes b, and "/abs" becomes abs. Every rejected name returns InvalidServiceError with the
// quoted name and leaves the tree unchanged.
TEST(LogWriterTest, ServiceNamesStayInsideTheLogRoot) {
  testutil::TempDir dir;
  fs::path root = dir.path() / "logs";
  struct Case {
    std::string service;
    fs::path dir;  // relative to the log root
    std::string link;
  };
  const std::vector<Case> cases = {
      {"../x", "x", "x.log"},
      {"a/../../../b", "b", "b.log"},
      {"/abs", "abs", "abs.log"},
  };
  {
    LogWriter writer(root.string(), {});
    for (const Case& c : cases) ASSERT_FALSE(writer.Write(Entry(c.service, "hello " + c.service)));
    // A name that reduces to no single directory (the log root itself, or a directory in
    // another service's) writes nothing.
    const auto before = testutil::Tree(root);
    for (const std::string& service :
         {std::string("team/web"), std::string(""), std::string("."), std::string("/"),
          std::string("x/.."), std::string("a\\b"), std::string("a\0b", 3)}) {
      errors::Error err = writer.Write(Entry(service, "lost"));
      ASSERT_NE(errors::As<InvalidServiceError>(err), nullptr) << fmt::Quote(service);
      EXPECT_EQ(err.Message(), "invalid service name " + fmt::Quote(service));
    }
    EXPECT_EQ(testutil::Tree(root), before);
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.service);
    fs::path link = root / c.dir / c.link;
    ASSERT_TRUE(fs::is_symlink(link));
    EXPECT_NE(Read(link).find("hello " + c.service + "\n"), std::string::npos);
  }
  // Nothing beside the log root.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

// Four threads each push 500 entries through one server. After Close the file must hold all 2,000
// lines, each thread's lines in the order it sent them. A message offered after Close is refused.
TEST(MessagesServerTest, OneLoopWritesEveryEntryInQueueOrder) {
  testutil::TempDir dir;
  auto writer = std::make_shared<LogWriter>(dir.str(), LogWriterOptions{});
  MessagesServer server(writer);
  // Start runs the writing loop on this thread until Close is called, and returns no error when
  // the loop ends.
  std::thread loop([&] { EXPECT_FALSE(server.Start()); });
  constexpr int kClients = 4, kLines = 500;  // more than the queue holds
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      for (int i = 0; i < kLines; ++i) {
        auto e = std::make_shared<Entry>("svc", "c" + std::to_string(c) + " " + std::to_string(i));
        ASSERT_FALSE(server.IncomingMessage(e));
      }
    });
  }
  for (auto& t : clients) t.join();
  // More entries than the queue holds went in, so the loop runs: a second start does nothing.
  EXPECT_FALSE(server.Start());
  server.Close();
  loop.join();
  EXPECT_TRUE(server.IncomingMessage(std::make_shared<Entry>("svc", "late")));
  writer->Flush();
  std::ifstream in(dir.path() / "svc" / "svc.log");
  std::string line;
  std::getline(in, line);  // the header
  std::vector<int> next(kClients, 0);
  int total = 0;
  while (std::getline(in, line)) {
    // line[1] is the client digit after 'c'. next[c] holds the number that client's next line must
    // carry.
    int c = line[1] - '0';
    EXPECT_EQ(line, "c" + std::to_string(c) + " " + std::to_string(next[c]));
    ++next[c];
    ++total;
  }
  EXPECT_EQ(total, kClients * kLines);
  // A server without a writer refuses to start.
  EXPECT_EQ(MessagesServer(nullptr).Start().Message(), "No writer defined");
}

}  // namespace
}  // namespace kivoCloud::centralLogging
