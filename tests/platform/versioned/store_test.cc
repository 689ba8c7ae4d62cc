// The versioned record store: newest version wins, pruning to the limit, whole versions only.
#include "platform/versioned/store.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "testutil/names.h"
#include "testutil/temp_dir.h"

namespace {

namespace fs = std::filesystem;

size_t CountEntries(const fs::path& dir) {
  return std::distance(fs::directory_iterator(dir), fs::directory_iterator());
}

TEST(Store, KeepsTheNewestVersionsUpToTheLimit) {
  testutil::TempDir dir;
  versioned::Store store((dir.path() / "groups").string(), 20);
  for (int i = 0; i < 25; ++i) {
    ASSERT_FALSE(store.Save("admins", "v" + std::to_string(i)));
    ASSERT_FALSE(store.Prune("admins"));
  }
  // Only version files remain: no temporary file is left behind.
  EXPECT_EQ(CountEntries(dir.path() / "groups/admins"), 20u);
  auto newest = store.Newest("admins");
  ASSERT_TRUE(newest && *newest);
  EXPECT_EQ(*versioned::ReadFile(**newest), "v24");
  for (const auto& e : fs::directory_iterator(dir.path() / "groups/admins")) {
    EXPECT_EQ(e.path().filename().string().size(), 19u) << e.path();
    EXPECT_NE(*versioned::ReadFile(e.path()), "v4") << "the oldest went first";
  }
  EXPECT_EQ(*store.List(), std::vector<std::string>{"admins"});
}

TEST(Store, ReadersSkipWhatIsNoVersion) {
  testutil::TempDir dir;
  versioned::Store store(dir.path().string(), 20);
  EXPECT_EQ(*store.Newest("missing"), std::nullopt);
  std::filesystem::create_directory(dir.path() / "empty");
  EXPECT_EQ(*store.Newest("empty"), std::nullopt);
  // A save that is still being written sits under a temporary name.
  std::ofstream(dir.path() / "empty/.tmp-99999999999999999999-1-0") << "half";
  EXPECT_EQ(*store.Newest("empty"), std::nullopt);
  std::ofstream(dir.path() / "file") << "x";
  EXPECT_TRUE(errors::Is(store.Newest("file").error(), versioned::ErrNotDirectory));
  EXPECT_TRUE(errors::As<versioned::DirError>(store.Save("file", "x")));
  EXPECT_FALSE(store.Remove("empty"));
  EXPECT_FALSE(store.Remove("empty")) << "a missing record is no error";
}

TEST(Store, RefusesNamesThatLeaveTheirDirectory) {
  for (const char* name : {"a/b", "..", "a..b", "../x"}) {
    EXPECT_EQ(versioned::CheckName(name).Message(), "name contains .. or /") << name;
  }
  EXPECT_EQ(versioned::CheckName(".").Message(), "invalid name \".\"");
  EXPECT_FALSE(versioned::CheckName("admins"));
  EXPECT_TRUE(versioned::ValidName("a.b"));

  // "." would be the base directory itself: no method touches a file for such a name.
  testutil::TempDir dir;
  versioned::Store store(dir.str(), 1);
  ASSERT_FALSE(store.Save("admins", "v1"));
  const auto before = testutil::Tree(dir.path());
  for (const std::string& name : testutil::UnusableNames()) {
    EXPECT_TRUE(store.Save(name, "v2")) << name;
    EXPECT_FALSE(store.Newest(name)) << name;
    EXPECT_TRUE(store.Prune(name)) << name;
    EXPECT_TRUE(store.Remove(name)) << name;
  }
  EXPECT_EQ(testutil::Tree(dir.path()), before);
}

// Saves racing to create one record all land in it, and a reader never finds it empty.
TEST(Store, ConcurrentSavesEachLeaveAWholeVersion) {
  testutil::TempDir dir;
  versioned::Store store(dir.path().string(), 100);
  std::string big(1 << 20, 'x');
  std::vector<std::jthread> writers;
  for (int i = 0; i < 4; ++i) {
    writers.emplace_back([&] {
      for (int j = 0; j < 5; ++j) {
        errors::Error err = store.Save("g", big);
        EXPECT_FALSE(err) << err.Message();
      }
    });
  }
  for (int i = 0; i < 50; ++i) {
    auto newest = store.Newest("g");
    EXPECT_TRUE(!newest || *newest || !fs::exists(dir.path() / "g"));
    if (newest && *newest) {
      EXPECT_EQ(versioned::ReadFile(**newest)->size(), big.size());
    }
  }
}

}  // namespace
