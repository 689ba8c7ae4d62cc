/*
 * Tests Tail, which follows a file as it grows and hands it out line by line through Next. Each
 * test writes with Append, opens a Tail through Fast's five-millisecond poll, and reads with Take.
 * Take bounds each batch with a ten-second context, so a stuck Next ends the test instead of
 * hanging it. Cases cover partial lines, start offsets, a relinked symlink, truncation, overlong
 * lines, and ending a waiting Next.
 */
#include "platform/tail/tail.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "testutil/temp_dir.h"

namespace tail {
namespace {

namespace fs = std::filesystem;

// The file is reopened in append and binary mode on each call, so text lands byte for byte, and a
// missing file is created.
void Append(const fs::path& p, std::string_view text) {
  std::ofstream(p, std::ios::app | std::ios::binary) << text;
}

Config Fast() {
  Config c;
  c.PollInterval = std::chrono::milliseconds(5);
  return c;
}

// The next n lines, each within the test's patience.
std::vector<std::string> Take(Tail& t, int n) {
  // Next returning nothing ends the batch early, so Take may return fewer than n lines and the
  // comparison fails instead of waiting.
  auto [ctx, cancel] = context::WithTimeout(context::Background(), std::chrono::seconds(10));
  std::vector<std::string> out;
  while (static_cast<int>(out.size()) < n) {
    auto line = t.Next(ctx);
    if (!line) break;
    out.push_back(line->Text);
  }
  cancel();
  return out;
}

TEST(TailTest, FollowsGrowthAndWaitsForTheEndOfALine) {
  testutil::TempDir dir;
  fs::path f = dir.path() / "a.log";
  Append(f, "one\ntw");
  auto t = Tail::File(f.string(), Fast());
  ASSERT_TRUE(t);
  // "tw" has no newline yet, so only "one" is returned. The writer's "o\n" later completes it as
  // "two".
  EXPECT_EQ(Take(**t, 1), std::vector<std::string>{"one"});
  std::thread writer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    Append(f, "o\nthree\n");
  });
  EXPECT_EQ(Take(**t, 2), (std::vector<std::string>{"two", "three"}));
  writer.join();
}

TEST(TailTest, StartsAtAnOffsetFromTheEnd) {
  testutil::TempDir dir;
  fs::path f = dir.path() / "a.log";
  Append(f, "0123456789\nabc\n");
  Config c = Fast();
  c.Offset = -6;  // inside the first line: its tail comes first, as a line of its own
  c.Whence = io::Whence::kEnd;
  auto t = Tail::File(f.string(), c);
  ASSERT_TRUE(t);
  // The file is 15 bytes, so an offset of -6 starts at byte 9, the '9' just before the first
  // newline.
  EXPECT_EQ(Take(**t, 2), (std::vector<std::string>{"9", "abc"}));
  c.Offset = -1000;  // clamped to the start
  t = Tail::File(f.string(), c);
  ASSERT_TRUE(t);
  EXPECT_EQ(Take(**t, 1), std::vector<std::string>{"0123456789"});
}

TEST(TailTest, ReopensAReplacedLinkAndEndsTheOldPartialLine) {
  testutil::TempDir dir;
  fs::path link = dir.path() / "s.log";
  Append(dir.path() / "s.1", "a\nb-partial");
  fs::create_symlink("s.1", link);
  auto t = Tail::File(link.string(), Fast());
  ASSERT_TRUE(t);
  EXPECT_EQ(Take(**t, 1), std::vector<std::string>{"a"});
  // The writer finishes the old file, then moves the link to a new one.
  Append(dir.path() / "s.1", "-end");
  Append(dir.path() / "s.2", "c\n");
  fs::remove(link);
  fs::create_symlink("s.2", link);
  // After the link moves, the old file's unterminated line is still handed out whole, "-end"
  // included, before the new file's lines.
  EXPECT_EQ(Take(**t, 2), (std::vector<std::string>{"b-partial-end", "c"}));
  Append(dir.path() / "s.2", "d\n");
  EXPECT_EQ(Take(**t, 1), std::vector<std::string>{"d"});
}

TEST(TailTest, StartsOverWhenTruncated) {
  testutil::TempDir dir;
  fs::path f = dir.path() / "a.log";
  Append(f, "long line one\n");
  auto t = Tail::File(f.string(), Fast());
  ASSERT_TRUE(t);
  EXPECT_EQ(Take(**t, 1), std::vector<std::string>{"long line one"});
  // The file shrinks below the position already read, and reading resumes from its start.
  std::ofstream(f, std::ios::trunc) << "x\n";
  EXPECT_EQ(Take(**t, 1), std::vector<std::string>{"x"});
}

TEST(TailTest, LongLinesComeInPieces) {
  testutil::TempDir dir;
  fs::path f = dir.path() / "a.log";
  Append(f, std::string(10, 'x') + "\n");
  Config c = Fast();
  c.MaxLineSize = 4;
  auto t = Tail::File(f.string(), c);
  ASSERT_TRUE(t);
  // The ten x's with a limit of 4 come out as 4 + 4 + 2.
  EXPECT_EQ(Take(**t, 3), (std::vector<std::string>{"xxxx", "xxxx", "xx"}));
}

TEST(TailTest, StopAndTheContextEndAWaitingNext) {
  testutil::TempDir dir;
  fs::path f = dir.path() / "a.log";
  Append(f, "");
  Config slow;
  slow.PollInterval = std::chrono::hours(1);  // only a wake-up can end the wait
  auto t = Tail::File(f.string(), slow);
  ASSERT_TRUE(t);
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    (*t)->Stop();
  });
  // With an hour's poll interval, only Stop from the other thread can end this Next.
  EXPECT_FALSE((*t)->Next(context::Background()));
  stopper.join();
  EXPECT_FALSE((*t)->Next(context::Background()));  // stays stopped

  auto t2 = Tail::File(f.string(), slow);
  ASSERT_TRUE(t2);
  auto [ctx, cancel] = context::WithCancel(context::Background());
  std::thread canceller([&, cancel = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    cancel();
  });
  EXPECT_FALSE((*t2)->Next(ctx));
  canceller.join();
  // A cancelled context ends Next without leaving an error behind.
  EXPECT_FALSE((*t2)->Err());
}

TEST(TailTest, AMissingFileIsAnError) {
  testutil::TempDir dir;
  // Opening a path that does not exist yields no Tail.
  EXPECT_FALSE(Tail::File((dir.path() / "none").string()));
}

}  // namespace
}  // namespace tail
