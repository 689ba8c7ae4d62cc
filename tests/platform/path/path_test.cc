/*
 * Checks lexical path cleaning and joining. Clean collapses slashes, drops "." elements and
 * resolves ".." against the element before it. Join skips empty parts and cleans the result.
 */
#include "platform/path/path.h"

#include <gtest/gtest.h>

#include <string>

namespace path {
namespace {

TEST(PathTest, Clean) {
  struct Case {
    std::string in, want;
  };
  // A leading ".." is kept in a relative path but dropped at the root, and an empty input becomes
  // ".".
  for (const Case& c : std::initializer_list<Case>{
           {"", "."},
           {"abc", "abc"},
           {"abc/def/", "abc/def"},
           {"a/b/c", "a/b/c"},
           {".", "."},
           {"..", ".."},
           {"../..", "../.."},
           {"../../abc", "../../abc"},
           {"/abc", "/abc"},
           {"/", "/"},
           {"abc//def//ghi", "abc/def/ghi"},
           {"//abc", "/abc"},
           {"///abc", "/abc"},
           {"abc/./def", "abc/def"},
           {"/./abc/def", "/abc/def"},
           {"abc/.", "abc"},
           {"abc/def/ghi/../jkl", "abc/def/jkl"},
           {"abc/def/../ghi/../jkl", "abc/jkl"},
           {"abc/def/..", "abc"},
           {"abc/def/../..", "."},
           {"/abc/def/../..", "/"},
           {"abc/def/../../..", ".."},
           {"/abc/def/../../..", "/"},
           {"abc/def/../../../ghi/jkl/../../../mno", "../../mno"},
           {"abc/./../def", "def"},
           {"abc//./../def", "def"},
           {"abc/../../././../def", "../../def"},
           {"/..", "/"},
           {"/../a/../..", "/"},
       }) {
    EXPECT_EQ(Clean(c.in), c.want) << c.in;
    EXPECT_EQ(Clean(c.want), c.want) << c.want;  // clean text stays as it is
  }
}

TEST(PathTest, Join) {
  EXPECT_EQ(Join({}), "");
  // Unlike Clean, a join of only empty parts gives "" rather than ".".
  EXPECT_EQ(Join({"", ""}), "");
  EXPECT_EQ(Join({"a", "b"}), "a/b");
  EXPECT_EQ(Join({"a", ""}), "a");
  EXPECT_EQ(Join({"", "b"}), "b");
  EXPECT_EQ(Join({"/", "a"}), "/a");
  EXPECT_EQ(Join({"/", ""}), "/");
  EXPECT_EQ(Join({"a/", "b"}), "a/b");
  EXPECT_EQ(Join({"a/", ""}), "a");
  EXPECT_EQ(Join({"/download", "images_dir/a.img"}), "/download/images_dir/a.img");
  // A leading slash on a later part does not restart the path: the part stays under "/download"
  // and is cleaned there.
  EXPECT_EQ(Join({"/download", "/images_dir//x/../a.img"}), "/download/images_dir/a.img");
  // Three ".." elements remove id and vm_dir and then climb one level above the start.
  EXPECT_EQ(Join({"vm_dir", "id", "..", "..", ".."}), "..");
}

}  // namespace
}  // namespace path
