/*
 * Tests HandleCrash, which returns the callable's result and, when an exception escapes, logs it
 * with a stack trace and exits with code 1. Also tests CurrentExceptionText, which describes the
 * exception currently being handled.
 */
#include "kivoCloud/utils/crash.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "kivoCloud/utils/flag/flag.h"
#include "klog/klog.h"

namespace kivoCloud::utils {
namespace {

TEST(HandleCrashTest, PassesTheResultThrough) {
  EXPECT_EQ(HandleCrash([] { return 42; }), 42);
}

TEST(HandleCrashDeathTest, EscapingExceptionIsLoggedWithItsStackAndEndsWithOne) {
  auto crash = [] {
    // Logging is switched to stderr inside the death-test child, so the crash text reaches the
    // output EXPECT_EXIT matches.
    flag::FlagSet fs;
    klog::InitFlags(fs);
    fs.Set("logtostderr", "true");
    HandleCrash([]() -> int { throw std::runtime_error("boom"); });
  };
  EXPECT_EXIT(crash(), ::testing::ExitedWithCode(1),
              "panic caught: boom\n.*Stack trace: thread [0-9]+ \\[running\\]:\n");
}

TEST(CurrentExceptionTextTest, NamesWhatWasThrown) {
  auto text = [](auto thrown) {
    try {
      throw thrown;
    } catch (...) {
      return CurrentExceptionText();
    }
  };
  EXPECT_EQ(text(std::logic_error("bad state")), "bad state");
  EXPECT_EQ(text(std::string("a string")), "a string");
  EXPECT_EQ(text("a literal"), "a literal");
  // Exceptions are described by their text, strings and string literals give their contents, and
  // any other type gives its type name.
  EXPECT_EQ(text(7), "exception of type int");
}

}  // namespace
}  // namespace kivoCloud::utils
