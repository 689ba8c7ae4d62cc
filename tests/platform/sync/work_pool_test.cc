#include "platform/sync/work_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "testutil/wait.h"

namespace platform::sync {
namespace {

// One thread, room for one waiting call: while a job runs, of two more calls one waits and runs
// later, the other is refused at once without running.
TEST(WorkPoolTest, RefusesAtOnceWhenTheQueueIsFull) {
  WorkPool pool(1, 1);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> started{false};
  std::atomic<int> ran{0};
  auto first = std::async(std::launch::async, [&] {
    return pool.Run([&] {
      started = true;
      released.wait();
      ++ran;
    });
  });
  ASSERT_TRUE(testutil::WaitUntil([&] { return started.load(); }));
  auto call = [&] {
    return std::async(std::launch::async, [&] { return pool.Run([&] { ++ran; }); });
  };
  auto second = call();
  auto third = call();
  auto ready = [](std::future<bool>& f) {
    return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  };
  ASSERT_TRUE(testutil::WaitUntil([&] { return ready(second) || ready(third); }));
  EXPECT_EQ(ran.load(), 0);
  release.set_value();
  EXPECT_TRUE(first.get());
  EXPECT_NE(second.get(), third.get());
  EXPECT_EQ(ran.load(), 2);
}

}  // namespace
}  // namespace platform::sync
