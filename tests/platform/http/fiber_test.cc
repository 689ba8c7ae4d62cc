#include "platform/http/fiber.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/sync/park.h"

namespace http::detail {
namespace {

using namespace std::chrono_literals;
namespace sync = platform::sync;

// An io_context run by a few threads for as long as the fixture lives.
class FiberTest : public ::testing::Test {
 protected:
  void Run(int threads) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  void TearDown() override {
    work_.reset();
    for (auto& t : threads_) t.join();
  }

  // Waits (on this plain thread) until done reaches want, at most a minute.
  static bool AwaitCount(std::atomic<int>& done, int want) {
    auto deadline = sync::Clock::now() + 60s;
    while (done.load() < want && sync::Clock::now() < deadline) std::this_thread::sleep_for(1ms);
    return done.load() == want;
  }

  boost::asio::io_context io_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_{
      boost::asio::make_work_guard(io_)};
  std::vector<std::thread> threads_;
};

// A ball passed back and forth between fibers and plain threads: each pass to a fiber is an
// Unpark racing its Park, and a lost one stops the game.
TEST_F(FiberTest, NoWakeupIsLostBetweenParkAndUnpark) {
  constexpr int kPairs = 4, kRounds = 10000;
  Run(2);
  struct Table {
    std::mutex mu;
    sync::Cond changed;
    int ball = 0;  // even: the fiber's turn; odd: the thread's
  };
  std::vector<Table> tables(kPairs);
  std::atomic<int> done{0};
  std::vector<std::thread> players;
  for (auto& t : tables) {
    ASSERT_TRUE(StartFiber(io_, [&t, &done] {
      for (int i = 0; i < kRounds; ++i) {
        std::unique_lock lock(t.mu);
        t.changed.Wait(lock, [&] { return t.ball % 2 == 0; });
        ++t.ball;
        lock.unlock();
        t.changed.NotifyAll();
      }
      done.fetch_add(1);
    }));
    // The thread spins for its turn, so that its Unpark often comes while the fiber is still
    // on its way into Park.
    players.emplace_back([&t] {
      auto deadline = sync::Clock::now() + 60s;
      for (int i = 0; i < kRounds; ++i) {
        std::unique_lock lock(t.mu);
        while (t.ball % 2 == 0) {
          if (sync::Clock::now() > deadline) return;  // the fiber missed a pass
          lock.unlock();
          lock.lock();
        }
        ++t.ball;
        lock.unlock();
        t.changed.NotifyAll();
      }
    });
  }
  for (auto& p : players) p.join();
  ASSERT_TRUE(AwaitCount(done, kPairs));
  for (auto& t : tables) EXPECT_EQ(t.ball, 2 * kRounds);
}

// A thousand fibers parked on one thread: parked, none holds it, and every one ends once woken.
TEST_F(FiberTest, ParkedFibersShareOneThread) {
  constexpr int kFibers = 1000;
  Run(1);
  std::mutex mu;
  sync::Cond opened;
  bool open = false;
  std::atomic<int> waiting{0}, done{0};
  for (int i = 0; i < kFibers; ++i) {
    ASSERT_TRUE(StartFiber(io_, [&] {
      std::unique_lock lock(mu);
      waiting.fetch_add(1);
      opened.Wait(lock, [&] { return open; });
      done.fetch_add(1);
    }));
  }
  ASSERT_TRUE(AwaitCount(waiting, kFibers));
  EXPECT_EQ(done.load(), 0);
  {
    std::lock_guard lock(mu);
    open = true;
  }
  opened.NotifyAll();
  EXPECT_TRUE(AwaitCount(done, kFibers));
}

// A wait with a deadline and no one to end it ends at the deadline, not before.
TEST_F(FiberTest, ParkEndsAtItsDeadline) {
  Run(1);
  std::atomic<int> done{0};
  sync::Clock::duration waited{};
  bool met = true;
  ASSERT_TRUE(StartFiber(io_, [&] {
    std::mutex mu;
    sync::Cond never;
    std::unique_lock lock(mu);
    auto start = sync::Clock::now();
    met = never.WaitUntil(lock, start + 50ms, [] { return false; });
    waited = sync::Clock::now() - start;
    done.fetch_add(1);
  }));
  ASSERT_TRUE(AwaitCount(done, 1));
  EXPECT_FALSE(met);
  EXPECT_GE(waited, 50ms);
}

}  // namespace
}  // namespace http::detail
