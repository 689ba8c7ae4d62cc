/*
 * Tests the client configuration. ParseConfig turns key = value text into a map. Resolve picks
 * each setting from flags first, then the environment, then that map, then a built-in default, and
 * builds the Authorization value from a token or root token. Env answers environment lookups from
 * a fixed map, so each case decides exactly which variables exist.
 */
#include "client/config.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace client {
namespace {

TEST(ParseConfig, KeyValueLinesWithQuotesAndComments) {
  // The input mixes a comment line, a blank line, a CRLF ending and both quote styles. The
  // expectations show that quotes and the carriage return are stripped and that comment and blank
  // lines are skipped.
  auto cfg = ParseConfig(
      "# kivo\nurl = \"https://reg:8443\"\n\ninsecure=true\r\ncacert = '/etc/ca.pem'\n");
  ASSERT_TRUE(cfg);
  EXPECT_EQ((*cfg)["url"], "https://reg:8443");
  EXPECT_EQ((*cfg)["insecure"], "true");
  EXPECT_EQ((*cfg)["cacert"], "/etc/ca.pem");
  // The second line has no '=', so the error names it by its 1-based number, 2.
  auto bad = ParseConfig("url = x\njust words\n");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "config line 2: want key = value");
}

struct Env {
  std::map<std::string, std::string> vars;
  // Any name absent from vars gives nullopt, which is how a case leaves a variable unset.
  std::optional<std::string> operator()(const char* name) const {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  }
};

TEST(Resolve, FlagsThenEnvironmentThenFileThenDefault) {
  std::map<std::string, std::string> file{{"url", "http://file:1"}};
  Env env{{{"KIVO_URL", "http://env:1/"}, {"HOME", "/nonexistent"}}};
  EXPECT_EQ(Resolve({.url = "http://flag:1"}, env, file)->url, "http://flag:1");
  // The environment value's trailing slash is gone from the resolved URL.
  EXPECT_EQ(Resolve({}, env, file)->url, "http://env:1");
  EXPECT_EQ(Resolve({}, Env{{{"HOME", "/nonexistent"}}}, file)->url, "http://file:1");
  EXPECT_EQ(Resolve({}, Env{{{"HOME", "/nonexistent"}}}, {})->url, kDefaultUrl);
}

TEST(Resolve, Credentials) {
  auto dir = std::filesystem::path(testing::TempDir()) / "kivo-config-test";
  std::filesystem::create_directories(dir / "kivo");
  // The token file is read from $XDG_CONFIG_HOME/kivo/token, and its trailing newline is expected
  // to be trimmed.
  std::ofstream(dir / "kivo" / "token") << "from-file\n";
  Env env{{{"XDG_CONFIG_HOME", dir.string()}}};
  Env env_token{{{"XDG_CONFIG_HOME", dir.string()}, {"KIVO_TOKEN", "from-env"}}};
  // A flag token becomes a Bearer value and a root token becomes Basic credentials for user root.
  // Both are tried even though KIVO_TOKEN is set, so flags win over the environment.
  EXPECT_EQ(Resolve({.token = "t"}, env_token, {})->authorization, "Bearer t");
  // root:secret
  EXPECT_EQ(Resolve({.root_token = "secret"}, env_token, {})->authorization,
            "Basic cm9vdDpzZWNyZXQ=");
  EXPECT_EQ(Resolve({}, env_token, {})->authorization, "Bearer from-env");
  EXPECT_EQ(Resolve({}, env, {})->authorization, "Bearer from-file");
  // With no flag, variable or token file, authorization is empty rather than an error.
  EXPECT_EQ(Resolve({}, Env{{{"XDG_CONFIG_HOME", "/nonexistent"}}}, {})->authorization, "");
}

}  // namespace
}  // namespace client
