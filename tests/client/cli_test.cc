/*
 * Tests client command-line parsing. It covers the fields each command fills, global options
 * placed on either side of the command, usage failures that map to kExitUsage, and help text.
 */
#include "client/cli.h"

#include <gtest/gtest.h>

#include "client/status.h"

namespace client {
namespace {

// Arguments are split on whitespace only; quoting is not supported, which these lines never need.
std::vector<std::string> Split(const std::string& line) {
  std::vector<std::string> out;
  std::istringstream in(line);
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

TEST(ParseArgs, Commands) {
  auto push = ParseArgs(Split("push dir --id ubuntu --tag v2 --arch ARM64 --retries 5"));
  ASSERT_TRUE(push) << push.error().Message();
  EXPECT_EQ(push->command, "push");
  EXPECT_EQ(push->dir, "dir");
  EXPECT_EQ(push->id, "ubuntu");
  EXPECT_EQ(push->tag, "v2");
  // The architecture is normalised to lower case, so ARM64 is accepted as arm64.
  EXPECT_EQ(push->arch, "arm64");
  EXPECT_EQ(push->retries, 5);

  auto pull = ParseArgs(Split("pull ubuntu out --version 3 --parallel 8 --limit-rate 2M"));
  ASSERT_TRUE(pull) << pull.error().Message();
  EXPECT_EQ(pull->id, "ubuntu");
  EXPECT_EQ(pull->dir, "out");
  EXPECT_EQ(pull->version, 3);
  EXPECT_EQ(pull->parallel, 8);
  // The "M" suffix means mebibytes: 2M is 2 << 20, or 2097152 bytes per second.
  EXPECT_EQ(pull->max_rate, 2 << 20);
  EXPECT_TRUE(pull->tag.empty());

  auto revert = ParseArgs(Split("revert ubuntu --tag v2"));
  ASSERT_TRUE(revert);
  EXPECT_EQ(revert->tag, "v2");
  // An unset --version reads as -1, so revert here selects by tag alone.
  EXPECT_EQ(revert->version, -1);
}

TEST(ParseArgs, GlobalOptionsGoBeforeOrAfterTheCommand) {
  // The same options are given before and after "ls", and both invocations must parse identically.
  auto before = ParseArgs(Split("--url http://r:1 --json ls --search beta"));
  auto after = ParseArgs(Split("ls --search beta --url http://r:1 --json -q"));
  for (const auto& inv : {before, after}) {
    ASSERT_TRUE(inv) << inv.error().Message();
    EXPECT_EQ(inv->command, "ls");
    EXPECT_EQ(inv->flags.url, "http://r:1");
    EXPECT_TRUE(inv->json);
    EXPECT_EQ(inv->search, "beta");
  }
  EXPECT_TRUE(after->quiet);
  // login's --key is the API key; the TLS key comes before the command.
  auto login = ParseArgs(Split("--key tls.pem login --key-id ci --key /dev/null"));
  ASSERT_TRUE(login) << login.error().Message();
  EXPECT_EQ(login->flags.key, "tls.pem");
  EXPECT_EQ(login->key_file, "/dev/null");
}

TEST(ParseArgs, UsageErrors) {
  // Each line fails for the reason noted beside it, and every failure must map to the usage exit
  // code rather than a runtime one.
  for (const char* line : {
           "push dir --tag v1",                     // no --id
           "push dir --id x",                       // no --tag
           "push dir --id x --tag v1 --arch x86",   // bad arch
           "pull ubuntu",                           // no DIR
           "pull ubuntu out --tag v1 --version 2",  // both selectors
           "pull ubuntu out --parallel 0",          // nothing at a time
           "revert ubuntu",                         // neither selector
           "arch ubuntu sparc",                     // bad arch
           "login --key-id ci --key /nonexistent",  // no key file
           "frobnicate",                            // no such command
           "ls extra",                              // stray argument
           "help frobnicate",                       // help on no command
       }) {
    auto inv = ParseArgs(Split(line));
    ASSERT_FALSE(inv) << line;
    EXPECT_EQ(ExitCodeFor(inv.error()), kExitUsage) << line;
  }
}

TEST(ParseArgs, Help) {
  // No arguments at all yields the top-level help, which names the commands and the exit codes.
  auto top = ParseArgs({});
  ASSERT_TRUE(top);
  EXPECT_NE(top->help.find("pull"), std::string::npos);
  EXPECT_NE(top->help.find("Exit codes"), std::string::npos);
  // "help pull" and "pull --help" must produce identical text, and neither may set a command to
  // run.
  auto cmd = ParseArgs(Split("help pull"));
  auto flag = ParseArgs(Split("pull --help"));
  ASSERT_TRUE(cmd && flag);
  EXPECT_EQ(cmd->help, flag->help);
  EXPECT_NE(cmd->help.find("--parallel"), std::string::npos);
  EXPECT_TRUE(cmd->command.empty());
}

}  // namespace
}  // namespace client
