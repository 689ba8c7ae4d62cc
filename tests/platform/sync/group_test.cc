#include "platform/sync/group.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>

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
  for (int i = 0; i < 40; ++i) {
    g.Go([&] {
      int now = ++running;
      int seen = peak.load();
      while (now > seen && !peak.compare_exchange_weak(seen, now)) {
      }
      std::this_thread::sleep_for(1ms);
      --running;
      ++done;
      return errors::Error();
    });
  }
  EXPECT_FALSE(g.Wait());
  EXPECT_EQ(done, 40);
  EXPECT_LE(peak, 3);
  EXPECT_GE(peak, 2);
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
