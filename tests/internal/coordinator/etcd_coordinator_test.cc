// The etcd coordinator against a real etcd on loopback (scripts/etcd-server.sh); two
// coordinators stand for two replicas. Skipped when etcd is not installed.
#include "internal/coordinator/etcd_coordinator.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <future>
#include <string>

#include "internal/registry/metrics/metrics.h"
#include "platform/etcd/client.h"
#include "registry/registry_logic/errors.h"

namespace internal::coordinator {
namespace {

using namespace std::chrono_literals;

// One etcd serves the whole suite. Each test gets a fresh pair of coordinators whose keys sit
// under a prefix of its own.
class EtcdCoordinatorTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Without etcd on the PATH, endpoint_ stays empty and SetUp skips each test.
    if (std::system("command -v etcd >/dev/null") != 0) return;
    const char* tmp = std::getenv("TMPDIR");
    // The process id in the directory name keeps runs on one machine from sharing a server
    // directory.
    dir_ = std::string(tmp ? tmp : "/tmp") + "/etcd-coordinator-test-" + std::to_string(getpid());
    // If the start fails, dir_ is already set, so TearDownTestSuite still runs stop on it, while
    // the empty endpoint_ skips the tests.
    if (std::system(("bash " + script() + " start " + dir_).c_str()) != 0) return;
    std::ifstream env(dir_ + "/env");
    std::string line;
    std::getline(env, line);
    // This keeps what follows the first '=' of the env file's first line: "K=v" gives "v". With no
    // '=', npos + 1 wraps to 0 and the whole line is kept.
    endpoint_ = line.substr(line.find('=') + 1);
  }
  static void TearDownTestSuite() {
    if (!dir_.empty()) std::system(("bash " + script() + " stop " + dir_).c_str());
  }
  static std::string script() {
    const char* src = std::getenv("KIVO_SOURCE_DIR");
    // The script is found under KIVO_SOURCE_DIR, or else relative to the current directory.
    return std::string(src ? src : ".") + "/scripts/etcd-server.sh";
  }

  void SetUp() override {
    if (endpoint_.empty()) GTEST_SKIP() << "etcd is not installed (scripts/install-deps.sh --etcd)";
  }

  // A coordinator over the test's etcd, with keys under a prefix of this test alone.
  std::shared_ptr<EtcdCoordinator> Replica(std::string endpoint = "") {
    EtcdConfig config;
    // A non-empty argument points a replica elsewhere, as the unreachable case does.
    config.Client.Endpoints = {endpoint.empty() ? endpoint_ : endpoint};
    config.Client.Timeout = 1s;
    config.LeaseTTL = 2s;
    // Keys are kept under the test's name, so leftovers of one test never hold a lock another test
    // asks for.
    config.Prefix = "/test/" +
                    std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) +
                    "/";
    return EtcdCoordinator::Start(config);
  }

  const context::Context ctx_ = context::Background();
  static inline std::string dir_;
  static inline std::string endpoint_;
};

TEST_F(EtcdCoordinatorTest, LockExcludesOtherReplicasUntilReleased) {
  auto a = Replica();
  auto b = Replica();
  auto held = a->Lock(ctx_, "template/x");
  ASSERT_TRUE(held) << held.error().Message();
  // Another name is free meanwhile.
  auto other = b->Lock(ctx_, "template/y");
  ASSERT_TRUE(other) << other.error().Message();

  std::atomic<bool> acquired = false;
  // acquired is set only after b's Lock returns. After 300 ms it must still be false, showing b is
  // blocked behind a.
  auto waiter = std::async(std::launch::async, [&] {
    auto second = b->Lock(ctx_, "template/x");
    acquired = true;
    return second.has_value();
  });
  EXPECT_EQ(waiter.wait_for(300ms), std::future_status::timeout);
  EXPECT_FALSE(acquired);
  // Resetting the handle releases a's lock, and b's waiter must then get it within 5 s.
  held->reset();
  ASSERT_EQ(waiter.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(waiter.get());
}

TEST_F(EtcdCoordinatorTest, WaiterThatGivesUpLeavesNoKeyBehind) {
  auto a = Replica();
  auto b = Replica();
  auto held = a->Lock(ctx_, "shared-files");
  ASSERT_TRUE(held);
  // b gives up after 200 ms while a still holds the name.
  auto [short_ctx, cancel] = context::WithTimeout(ctx_, 200ms);
  auto gave_up = b->Lock(short_ctx, "shared-files");
  cancel();
  EXPECT_FALSE(gave_up);
  held->reset();
  // Had the waiter's key stayed, this would wait for it.
  auto [bounded, cancel2] = context::WithTimeout(ctx_, 3s);
  auto next = a->Lock(bounded, "shared-files");
  cancel2();
  EXPECT_TRUE(next) << next.error().Message();
}

TEST_F(EtcdCoordinatorTest, RunningPushesAreSeenByEveryReplica) {
  auto a = Replica();
  auto b = Replica();
  // Unlike the coordinator this one is built for, the etcd coordinator reports that it sees pushes
  // started on every replica.
  EXPECT_TRUE(b->SeesEveryPush());
  EXPECT_FALSE(b->PushRunning(ctx_, "ubuntu").value());
  auto push = a->PushStarted(ctx_, "ubuntu");
  ASSERT_TRUE(push) << push.error().Message();
  EXPECT_TRUE(b->PushRunning(ctx_, "ubuntu").value());
  // Template ids that extend another are not confused with it.
  EXPECT_FALSE(b->PushRunning(ctx_, "ubuntu2").value());
  EXPECT_FALSE(b->PushRunning(ctx_, "ubunt").value());
  // Resetting the handle that PushStarted returned ends the push for every replica.
  push->reset();
  EXPECT_FALSE(b->PushRunning(ctx_, "ubuntu").value());
}

TEST_F(EtcdCoordinatorTest, ChangesReachEveryReplica) {
  auto a = Replica();
  auto b = Replica();
  std::promise<std::string> seen;
  std::atomic<bool> done = false;
  b->OnChange([&](const std::string& id) {
    // Changed is announced repeatedly, so the callback can run many times. The exchange lets only
    // the first "debian" set the promise, since a second set_value would throw.
    if (id == "debian" && !done.exchange(true)) seen.set_value(id);
  });
  auto changed = seen.get_future();
  // The watch may still be opening: announce until it is seen, for 5 s at most.
  for (int i = 0; i < 50 && changed.wait_for(100ms) != std::future_status::ready; ++i) {
    a->Changed(ctx_, "debian");
  }
  ASSERT_EQ(changed.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(changed.get(), "debian");
  // Clearing the callback before seen and done leave scope keeps a late notice from reaching them.
  b->OnChange(nullptr);
}

TEST_F(EtcdCoordinatorTest, OutOfReachRefusesWithCoordinationUnavailable) {
  // A port nothing listens on.
  auto down = Replica("http://127.0.0.1:1");
  EXPECT_FALSE(down->Up());
  // The coordinator-up gauge follows the failed connection and reads 0.
  EXPECT_EQ(internal::registry::metrics::CoordinatorUp->Value(), 0);
  auto lock = down->Lock(ctx_, "template/x");
  ASSERT_FALSE(lock);
  EXPECT_NE(errors::As<registry_logic::CoordinationUnavailableError>(lock.error()), nullptr);
  EXPECT_EQ(lock.error().Message(), "coordination unavailable");
  auto push = down->PushStarted(ctx_, "x");
  ASSERT_FALSE(push);
  EXPECT_NE(errors::As<registry_logic::CoordinationUnavailableError>(push.error()), nullptr);
  // PushRunning answers an error, not false, so the result holds no value at all.
  EXPECT_FALSE(down->PushRunning(ctx_, "x"));

  down.reset();  // the gauge is the process's: one coordinator at a time sets it
  auto up = Replica();
  EXPECT_TRUE(up->Up());
  EXPECT_EQ(internal::registry::metrics::CoordinatorUp->Value(), 1);
}

TEST(EtcdPrefixEndTest, NextKeyAfterEveryKeyWithThePrefix) {
  // PrefixEnd raises the last byte that can be raised: '/' becomes '0'. A trailing 0xff is dropped
  // first, so "a\xff" gives "b", and "\xff" alone gives a single NUL byte.
  EXPECT_EQ(etcd::PrefixEnd("a/"), "a0");
  EXPECT_EQ(etcd::PrefixEnd(std::string("a\xff", 2)), "b");
  EXPECT_EQ(etcd::PrefixEnd(std::string("\xff", 1)), std::string(1, '\0'));
}

}  // namespace
}  // namespace internal::coordinator
