/*
 * Checks that IsName accepts only a single path element, and that HasControl flags ASCII control
 * bytes but not the bytes of UTF-8 text.
 */
#include "platform/path/name.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace path {
namespace {

TEST(NameTest, IsNameAcceptsSingleEntriesOnly) {
  for (std::string good : {"a", "vm-1.2", "..a", "a..", ".hidden", "x y", "名前", "a\nb"}) {
    EXPECT_TRUE(IsName(good)) << good;
  }
  for (const std::string& bad :
       std::vector<std::string>{"", ".", "..", "a/b", "/a", "a/", "a\\b", std::string("a\0", 2)}) {
    EXPECT_FALSE(IsName(bad)) << bad;
  }
}

TEST(NameTest, HasControlFindsAsciiControlsOnly) {
  for (const std::string& text :
       std::vector<std::string>{"a\nb", "\t", "x\r", "\x7f", "\x1f", std::string("\0", 1)}) {
    EXPECT_TRUE(HasControl(text));
  }
  for (std::string text : {"", "a b", "名前", "\x80\xff", "~"}) {
    EXPECT_FALSE(HasControl(text)) << text;
  }
}

}  // namespace
}  // namespace path
