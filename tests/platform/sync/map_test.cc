/*
 * Runs sixteen Group tasks racing LoadOrStore on one key, then checks that exactly one stored,
 * that each caller saw the value then held, and that LoadAndDelete removes the key only once.
 */
#include "platform/sync/map.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "platform/sync/group.h"

namespace platform::sync {
namespace {

TEST(MapTest, LoadOrStoreKeepsTheFirstValueUnderConcurrency) {
  Map<std::string, int> m;
  std::atomic<int> stored{0};
  Group g;
  for (int i = 0; i < 16; ++i) {
    g.Go([&, i] {
      auto [value, loaded] = m.LoadOrStore("k", i);
      if (!loaded) ++stored;
      EXPECT_EQ(value, *m.Load("k"));
      return errors::Error();
    });
  }
  g.Wait();
  EXPECT_EQ(stored, 1);
  EXPECT_EQ(m.LoadAndDelete("k").has_value(), true);
  EXPECT_FALSE(m.Load("k"));
  EXPECT_FALSE(m.LoadAndDelete("k"));
}

}  // namespace
}  // namespace platform::sync
