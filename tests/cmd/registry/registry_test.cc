// Runs the built service binary (KIVO_BINARY) in child processes and checks what it prints and
// how it ends.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testutil/wait.h"

namespace {

using namespace std::chrono_literals;

// Reads a whole file as text. A missing file reads as an empty string, because an unopened stream
// supplies no characters.
std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// One run of the binary with its own store and log directory, standard output and standard error
// files, and an environment without any KIVO_ variable but those given.
class BinaryTest : public ::testing::Test {
 protected:
  // Without KIVO_BINARY the test is skipped, not failed. mkdtemp replaces the XXXXXX suffix in
  // place, so pattern holds the unique directory name afterwards.
  void SetUp() override {
    const char* binary = std::getenv("KIVO_BINARY");
    if (binary == nullptr) GTEST_SKIP() << "KIVO_BINARY is not set";
    binary_ = binary;
    std::string pattern = ::testing::TempDir() + "kivo-registry-XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  // A child still running is killed and reaped, so it neither outlives the test nor lingers as a
  // zombie. pid_ is 0 once Wait has collected it.
  void TearDown() override {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  // The log and base paths in the test directory are appended after the caller's arguments, so
  // every run keeps its files apart.
  void Start(std::vector<std::string> args, std::vector<std::string> env = {}) {
    args.insert(args.begin(), binary_);
    args.push_back("-log_dir=" + dir_.string());
    args.push_back("-base-path=" + dir_.string());
    // Inherited variables that start with KIVO_ are dropped, so only the entries passed in env
    // reach the child.
    for (char** e = environ; *e != nullptr; ++e) {
      if (std::string_view(*e).rfind("KIVO_", 0) != 0) env.emplace_back(*e);
    }
    // argv and envp point into the strings of args and env, which stay alive until execve in the
    // child.
    std::vector<char*> argv, envp;
    for (std::string& a : args) argv.push_back(a.data());
    for (std::string& e : env) envp.push_back(e.data());
    argv.push_back(nullptr);
    envp.push_back(nullptr);
    std::string out = (dir_ / "stdout").string(), err = (dir_ / "stderr").string();
    std::filesystem::remove(out);  // no text of an earlier run may be taken for this one's
    std::filesystem::remove(err);
    // In the child, standard output and standard error go to the two files before execve. If
    // execve fails, _exit(127) ends the child without running the test process's exit handlers.
    pid_ = fork();
    ASSERT_GE(pid_, 0);
    if (pid_ == 0) {
      int out_fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int err_fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(out_fd, 1);
      dup2(err_fd, 2);
      execve(argv[0], argv.data(), envp.data());
      _exit(127);
    }
  }

  // The exit status, or -1 when the process did not end within 20 seconds.
  int Wait() {
    int status = 0;
    // Polls with WNOHANG until the child is reaped. A death by signal maps to 128 plus the signal
    // number, so SIGKILL gives 137.
    if (!testutil::WaitUntil([&] { return waitpid(pid_, &status, WNOHANG) == pid_; })) return -1;
    pid_ = 0;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  // Waits until standard error holds text; false after 20 seconds.
  bool WaitForStderr(const std::string& text) {
    // Standard error is read again from the file on each poll, so text the child writes later is
    // seen.
    return testutil::WaitUntil([&] { return Stderr().find(text) != std::string::npos; });
  }

  std::string Stdout() const { return ReadFile(dir_ / "stdout"); }
  std::string Stderr() const { return ReadFile(dir_ / "stderr"); }

  std::string binary_;
  std::filesystem::path dir_;
  pid_t pid_ = 0;
};

// Without a listen address the binary exits with 1. The message is printed once with CRLF and once
// as a log line ending in LF.
TEST_F(BinaryTest, MissingListenAddressEndsWithOne) {
  Start({});
  EXPECT_EQ(Wait(), 1);
  EXPECT_NE(Stderr().find("Listen address is not specified\r\n"), std::string::npos) << Stderr();
  EXPECT_NE(Stderr().find("] listen address is not specified\n"), std::string::npos) << Stderr();
}

TEST_F(BinaryTest, VersionSwitchPrintsTheVersionAndEndsWithZero) {
  Start({"-version"});
  EXPECT_EQ(Wait(), 0);
  // rfind with position 0 tests that standard output starts with the prefix. The newline check
  // then requires exactly one line.
  EXPECT_EQ(Stdout().rfind("kivo-registry version: ", 0), 0u) << Stdout();
  EXPECT_EQ(Stdout().find('\n'), Stdout().size() - 1) << "one line";
  EXPECT_NE(Stderr().find("] Starting Kivo Registry Version: "), std::string::npos) << Stderr();
  EXPECT_NE(Stderr().find("] Exited gracefully"), std::string::npos) << Stderr();
}

// After -listen_addr= the switch is not honoured, and the empty address ends the run with 1.
TEST_F(BinaryTest, VersionSwitchOnlyCountsAsFirstArgument) {
  Start({"-listen_addr=", "-version"});
  EXPECT_EQ(Wait(), 1);
  EXPECT_EQ(Stdout().find("kivo-registry version: "), std::string::npos) << Stdout();
}

TEST_F(BinaryTest, UnknownArgumentsAreReportedAndSignalsEndGracefully) {
  // Each signal gets a fresh run. Start sets a new pid_, and Wait has already reaped the child
  // before.
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(strsignal(sig));
    // Port 0 lets the system choose a free port. -verbose and extra are unknown and are reported
    // by name without the dash.
    Start({"-listen_addr=127.0.0.1:0", "-verbose", "extra"});
    ASSERT_TRUE(WaitForStderr("] Unknown arguments used: verbose, extra\n")) << Stderr();
    kill(pid_, sig);
    EXPECT_EQ(Wait(), 0);
    EXPECT_NE(Stderr().find("] Exited gracefully"), std::string::npos) << Stderr();
  }
}

TEST_F(BinaryTest, ListenAddressFromTheEnvironment) {
  // Start strips inherited KIVO_ values, so the address can only come from this variable.
  Start({}, {"KIVO_LISTEN_ADDR=127.0.0.1:0"});
  // Serving on the address from the environment, with the signals already handled.
  ASSERT_TRUE(WaitForStderr("] Starting registry server on 127.0.0.1:0\n")) << Stderr();
  kill(pid_, SIGTERM);
  EXPECT_EQ(Wait(), 0) << Stderr();
}

TEST_F(BinaryTest, BadTestHeartbeatEndsWithOne) {
  // A zero heartbeat interval is refused at start-up with exit code 1.
  Start({"-listen_addr=127.0.0.1:0"}, {"KIVO_TEST_HEARTBEAT_INTERVAL=0s"});
  EXPECT_EQ(Wait(), 1);
  EXPECT_NE(Stderr().find("] invalid KIVO_TEST_HEARTBEAT_INTERVAL \"0s\": not positive\n"),
            std::string::npos)
      << Stderr();
}

TEST_F(BinaryTest, BadEnvironmentValueEndsWithOne) {
  // A value that does not parse as an integer stops start-up, and the message names the variable.
  Start({"-listen_addr=127.0.0.1:0"}, {"KIVO_VM_LIST_CONCURRENCY=abc"});
  EXPECT_EQ(Wait(), 1);
  EXPECT_NE(Stderr().find("] failed to set flags from env: invalid value \"abc\" for "
                          "KIVO_VM_LIST_CONCURRENCY: strconv.ParseInt: parsing \"abc\": invalid "
                          "syntax\n"),
            std::string::npos)
      << Stderr();
}

}  // namespace
