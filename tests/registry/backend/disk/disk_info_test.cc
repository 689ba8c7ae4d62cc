/*
 * Tests the parsing of df output and the capacity lookup built on it. dfWords splits a line into
 * words, parseDfOutput reads the sizes from the line after the header, and GetDiskInfo measures a
 * real directory.
 */
#include "registry/backend/disk/disk_info.h"

#include <gtest/gtest.h>

#include "registry/backend/disk/disk_fixture.h"

namespace disk {
namespace {

// A word counts only when a space follows it, so a last word without a trailing space is dropped
// and a tab stays part of a word.
TEST(DiskInfoTest, WordsNeedAFollowingSpace) {
  struct Case {
    std::string line;
    std::vector<std::string_view> words;
  } cases[] = {
      {"/dev/sda1  100 50 50 50% /", {"/dev/sda1", "100", "50", "50", "50%"}},
      {"/dev/sda1 100 50 50 50% / ", {"/dev/sda1", "100", "50", "50", "50%", "/"}},
      {"", {}},
      {"lonely", {}},
      {"a\tb c", {"a\tb"}},
  };
  for (const Case& c : cases) EXPECT_EQ(dfWords(c.line), c.words) << c.line;
}

// Sizes are in 1K blocks, so 1000 and 600 become 1024000 and 614400 bytes. A trailing space turns
// the mount point into a sixth word and the line is refused. A non-numeric size and a missing
// second line are refused as well.
TEST(DiskInfoTest, ParsesTheSecondLineOfDf) {
  const std::string header = "Filesystem 1K-blocks Used Available Use% Mounted on\n";
  struct Case {
    std::string output;
    std::optional<int64_t> total, free;
  } cases[] = {
      {header + "/dev/sda1 1000 400 600 40% /srv\n", 1000 * 1024, 600 * 1024},
      {header + "/dev/sda1  1000   400  600 40% /srv", 1000 * 1024, 600 * 1024},
      {header + "/dev/sda1 1000 400 600 40% /srv \n", std::nullopt, std::nullopt},
      {header + "/dev/sda1 big 400 600 40% /srv\n", std::nullopt, std::nullopt},
      {header, std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    std::optional<storage::Capacity> got = parseDfOutput(c.output);
    ASSERT_EQ(got.has_value(), c.total.has_value()) << c.output;
    if (got) {
      EXPECT_EQ(got->total, *c.total);
      EXPECT_EQ(got->free, *c.free);
    }
  }
}

TEST(DiskInfoTest, MeasuresARealFileSystemAndGivesZeroForNone) {
  testing::TempDir dir;
  storage::Capacity capacity = GetDiskInfo(context::Background(), dir.path().string());
  EXPECT_GT(capacity.total, 0);
  EXPECT_GT(capacity.free, 0);
  EXPECT_LE(capacity.free, capacity.total);
  // A missing directory yields zero capacity rather than an error.
  storage::Capacity none = GetDiskInfo(context::Background(), (dir.path() / "missing").string());
  EXPECT_EQ(none.total, 0);
  EXPECT_EQ(none.free, 0);
}

}  // namespace
}  // namespace disk
