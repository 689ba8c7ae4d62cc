/*
 * Tests reading flag values from environment variables named after the prefix plus the flag name
 * in upper case with dashes turned into underscores. A flag given on the command line beats its
 * variable, and the conflict is reported on stdout. A variable beats the default. A bad value does
 * not stop the other variables from being applied.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "kivoCloud/utils/flag/capture.h"
#include "kivoCloud/utils/flag/flag.h"
#include "platform/strconv/strconv.h"

namespace flag {
namespace {

TEST(FlagToEnvTest, PrefixUnderscoreAndUpperCase) {
  // Dashes become underscores and letters are upper-cased; underscores already in the name stay as
  // they are.
  EXPECT_EQ(FlagToEnv("KIVO", "vm-list-cache-ttl"), "KIVO_VM_LIST_CACHE_TTL");
  EXPECT_EQ(FlagToEnv("KIVO", "listen_addr"), "KIVO_LISTEN_ADDR");
  EXPECT_EQ(FlagToEnv("KIVO", "v"), "KIVO_V");
}

// A parsed set under the prefix "KIVOTEST"; variables set by a test are removed afterwards.
class EnvTest : public ::testing::Test {
 protected:
  EnvTest() {
    set_.StringVar(&listen_addr_, "listen_addr", "", "");
    set_.BoolVar(&enable_auth_, "enable-auth", false, "");
    set_.IntVar(&concurrency_, "vm-list-concurrency", 10, "");
    set_.StringVar(&backend_, "backend-type", "disk", "");
    set_.StringVar(&zone_, "zone", "a", "");
  }
  // Every variable a test set is removed, so later tests start from the same environment.
  ~EnvTest() override {
    for (const std::string& name : env_) unsetenv(name.c_str());
  }
  void Setenv(const std::string& name, const std::string& value) {
    setenv(name.c_str(), value.c_str(), 1);
    env_.push_back(name);
  }

  FlagSet set_{"test"};
  std::string listen_addr_, backend_, zone_;
  bool enable_auth_ = false;
  int64_t concurrency_ = 0;
  std::vector<std::string> env_;
};

constexpr char kShadowed[] =
    "WARNING: conflicting environment variable KIVOTEST_LISTEN_ADDR is shadowed by corresponding "
    "command-line flag (either unset environment variable or disable flag)\n";

// The empty KIVOTEST_ENABLE_AUTH sets nothing, so only listen_addr (from the command line) and
// backend-type (from the environment) count as set, which gives NFlag() == 2.
TEST_F(EnvTest, CommandLineThenEnvironmentThenDefault) {
  Setenv("KIVOTEST_LISTEN_ADDR", ":8089");
  Setenv("KIVOTEST_BACKEND_TYPE", "s3");
  Setenv("KIVOTEST_ENABLE_AUTH", "");
  ASSERT_FALSE(set_.Parse({"-listen_addr", ":9000"}));
  StreamCapture stdout_capture(std::cout);
  EXPECT_FALSE(SetFlagsFromEnv("KIVOTEST", set_));
  EXPECT_EQ(listen_addr_, ":9000");
  EXPECT_EQ(backend_, "s3");
  EXPECT_FALSE(enable_auth_);
  EXPECT_EQ(zone_, "a");
  EXPECT_EQ(stdout_capture.Text(), kShadowed);
  EXPECT_EQ(set_.NFlag(), 2u) << "flags set from the environment count as set";
}

// A shadowed variable is reported even when it is empty, though an empty variable alone sets
// nothing.
TEST_F(EnvTest, EmptyShadowedVariableIsStillReported) {
  Setenv("KIVOTEST_LISTEN_ADDR", "");
  ASSERT_FALSE(set_.Parse({"-listen_addr=:9000"}));
  StreamCapture stdout_capture(std::cout);
  EXPECT_FALSE(SetFlagsFromEnv("KIVOTEST", set_));
  EXPECT_EQ(stdout_capture.Text(), kShadowed);
}

// ZONE is applied even though CONCURRENCY fails. The returned error names the variable and the
// value and wraps strconv::ErrSyntax.
TEST_F(EnvTest, BadValueIsReportedAfterTheOtherFlags) {
  Setenv("KIVOTEST_VM_LIST_CONCURRENCY", "abc");
  Setenv("KIVOTEST_ZONE", "b");
  ASSERT_FALSE(set_.Parse({}));
  errors::Error err = SetFlagsFromEnv("KIVOTEST", set_);
  EXPECT_EQ(err.Message(),
            "invalid value \"abc\" for KIVOTEST_VM_LIST_CONCURRENCY: strconv.ParseInt: parsing "
            "\"abc\": invalid syntax");
  EXPECT_TRUE(errors::Is(err, strconv::ErrSyntax));
  EXPECT_EQ(zone_, "b");
}

// Both variables hold bad values. The error returned is the one for KIVOTEST_VM_LIST_CONCURRENCY,
// not the one for ENABLE_AUTH.
TEST_F(EnvTest, LastBadValueWins) {
  Setenv("KIVOTEST_ENABLE_AUTH", "maybe");
  Setenv("KIVOTEST_VM_LIST_CONCURRENCY", "1x");
  ASSERT_FALSE(set_.Parse({}));
  errors::Error err = SetFlagsFromEnv("KIVOTEST", set_);
  EXPECT_EQ(err.Message().rfind("invalid value \"1x\" for KIVOTEST_VM_LIST_CONCURRENCY: ", 0), 0u)
      << err.Message();
}

}  // namespace
}  // namespace flag
