/*
 * Exercises cancellation contexts: cancelling a context ends it and every context derived from it
 * but never its parent, and a value context passes its parent's cancellation through. A child
 * timeout is capped at its parent's deadline, and OnDone callbacks live only as long as the
 * returned handle.
 */
#include "platform/context/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

using namespace std::chrono_literals;

TEST(Context, CancelPropagatesToChildrenNotParents) {
  auto [parent, cancel_parent] = context::WithCancel(context::Background());
  auto [child, cancel_child] = context::WithCancel(parent);
  auto valued = context::WithValue(child, "user", std::string("root"));
  std::atomic<int> fired = 0;
  // The handle is kept in reg for the whole test; dropping it would remove the callback before the
  // cancel.
  auto reg = valued.OnDone([&] { ++fired; });

  cancel_child();
  EXPECT_TRUE(valued.Done());
  EXPECT_EQ(valued.Err(), context::Canceled);
  EXPECT_FALSE(parent.Done());
  EXPECT_EQ(fired, 1);

  auto [other, cancel_other] = context::WithCancel(parent);
  cancel_parent();
  EXPECT_TRUE(other.Done());
  EXPECT_EQ(std::any_cast<std::string>(*valued.Value("user")), "root");
  EXPECT_EQ(valued.Value("nothing"), nullptr);
  cancel_other();
}

TEST(Context, DeadlineEndsWaitsAndChildren) {
  auto [ctx, cancel] = context::WithTimeout(context::Background(), 50ms);
  auto [child, cancel_child] = context::WithTimeout(ctx, 1h);
  // The child asked for an hour but reports the parent's 50 ms deadline.
  EXPECT_EQ(child.Deadline(), ctx.Deadline());
  ctx.Wait();
  EXPECT_EQ(ctx.Err(), context::DeadlineExceeded);
  EXPECT_TRUE(child.WaitFor(1s));
  EXPECT_EQ(child.Err(), context::DeadlineExceeded);
  EXPECT_FALSE(context::Sleep(child, 1h));
  EXPECT_FALSE(context::Background().Done());
  cancel();
  cancel_child();
}

TEST(Context, RegistrationRemovedOnReset) {
  auto [ctx, cancel] = context::WithCancel(context::Background());
  int fired = 0;
  {
    auto reg = ctx.OnDone([&] { ++fired; });
  }
  cancel();
  EXPECT_EQ(fired, 0);
  auto late = ctx.OnDone([&] { ++fired; });  // already done: runs at once
  EXPECT_EQ(fired, 1);
}

}  // namespace
