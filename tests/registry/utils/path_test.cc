/*
 * Checks that ContainsDotDot reports ".." only when it stands as a whole path element, split by
 * slash or backslash, and not inside names like "a..b" or "...".
 */
#include "registry/utils/path.h"

#include <gtest/gtest.h>

namespace {

TEST(ContainsDotDot, OnlyWholeElements) {
  struct Case {
    const char* path;
    bool want;
  };
  const Case cases[] = {
      {"a/../b", true},  {"a\\..\\b", true}, {"..", true}, {"/..", true},  {"../x", true},
      {"a..b/c", false}, {"a/..b", false},   {"", false},  {"...", false}, {"a/b", false},
  };
  // Streaming the path names the failing case in the test output.
  for (const auto& c : cases) EXPECT_EQ(utils::ContainsDotDot(c.path), c.want) << c.path;
}

}  // namespace
