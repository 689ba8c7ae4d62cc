#include "platform/sync/group.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "testutil/wait.h"

namespace platform::sync {
namespace {

using namespace std::chrono_literals;

TEST(GroupTest, WaitAnswersTheFirstErrorAndCancelsTheContext) {
  Group g(context::Background());
  std::atomic<bool> saw_cancel{false};
  g.Go([] { return errors::New("first"); });
  g.Go([&] {
    // Ends only because the failing task cancels the group's context.
    g.Ctx().Wait();
    saw_cancel = true;
    return errors::New("second");
  });
  errors::Error err = g.Wait();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "first");
  EXPECT_TRUE(saw_cancel);
  EXPECT_TRUE(g.Ctx().Done());
}

TEST(GroupTest, WaitEndsTheContextEvenWithoutErrors) {
  Group g(context::Background());
  for (int i = 0; i < 5; ++i) g.Go([] { return errors::Error(); });
  EXPECT_FALSE(g.Wait());
  EXPECT_TRUE(g.Ctx().Done());
}

TEST(GroupTest, LimitBoundsConcurrencyAndAllTasksRun) {
  Group g;
  g.SetLimit(3);
  std::atomic<int> running{0}, peak{0}, done{0};
  std::atomic<bool> gave_up{false};
  std::mutex mu;
  std::set<std::thread::id> threads;
  for (int i = 0; i < 40; ++i) {
    g.Go([&] {
      {
        std::lock_guard lock(mu);
        threads.insert(std::this_thread::get_id());
      }
      int now = ++running;
      int seen = peak.load();
      while (now > seen && !peak.compare_exchange_weak(seen, now)) {
      }
      // The first tasks stay until three run at once, which the limit must allow.
      if (!testutil::WaitUntil([&] { return peak >= 3 || gave_up; }, 5s)) gave_up = true;
      --running;
      ++done;
      return errors::Error();
    });
  }
  EXPECT_FALSE(g.Wait());
  EXPECT_EQ(done, 40);
  EXPECT_EQ(peak, 3);             // never more than the limit, and the limit is used
  EXPECT_EQ(threads.size(), 3u);  // a thread whose task ended took the next
}

TEST(GroupTest, TryGoRefusesAtTheLimit) {
  Group g;
  g.SetLimit(1);
  auto [gate, open] = context::WithCancel(context::Background());
  ASSERT_TRUE(g.TryGo([gate = gate] {
    gate.Wait();
    return errors::Error();
  }));
  EXPECT_FALSE(g.TryGo([] { return errors::Error(); }));
  open();
  EXPECT_FALSE(g.Wait());
  EXPECT_TRUE(g.TryGo([] { return errors::Error(); }));
}

}  // namespace
}  // namespace platform::sync
