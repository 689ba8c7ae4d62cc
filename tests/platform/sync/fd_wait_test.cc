#include "platform/sync/fd_wait.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace platform::sync {
namespace {

using namespace std::chrono_literals;

// A parker for a plain thread, standing in for a fiber's: it counts its parks.
class CountingParker : public Parker {
 public:
  void Park(std::optional<Clock::time_point> deadline) override {
    std::unique_lock lock(mu_);
    ++parks;
    auto woken = [&] { return woken_; };
    if (deadline) {
      cv_.wait_until(lock, *deadline, woken);
    } else {
      cv_.wait(lock, woken);
    }
    woken_ = false;
  }
  void Unpark() override {
    {
      std::lock_guard lock(mu_);
      woken_ = true;
    }
    cv_.notify_all();
  }
  int parks = 0;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool woken_ = false;
};

class Pipe {
 public:
  Pipe() { EXPECT_EQ(::pipe(fds_.data()), 0); }
  ~Pipe() {
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  int read_end() const { return fds_[0]; }
  void Fill() { EXPECT_EQ(::write(fds_[1], "x", 1), 1); }

 private:
  std::array<int, 2> fds_{};
};

// Both ways of waiting: blocking on a plain thread, parking where a parker is installed.
class WaitFdsTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (GetParam()) previous_ = SetCurrentParker(&parker_);
  }
  void TearDown() override {
    if (GetParam()) SetCurrentParker(previous_);
  }
  CountingParker parker_;
  Parker* previous_ = nullptr;
};

TEST_P(WaitFdsTest, WakesForTheReadyDescriptorOrAtTheDeadline) {
  Pipe quiet, busy;
  std::array<pollfd, 2> fds{pollfd{quiet.read_end(), POLLIN, 0},
                            pollfd{busy.read_end(), POLLIN, 0}};
  auto start = Clock::now();
  EXPECT_EQ(WaitFds(fds, start + 100ms), 0);
  EXPECT_GE(Clock::now() - start, 100ms);

  std::thread filler([&busy] {
    std::this_thread::sleep_for(50ms);
    busy.Fill();
  });
  int ready = 0;
  while (ready == 0) ready = WaitFds(fds, std::nullopt);  // may end early; the caller looks again
  filler.join();
  EXPECT_EQ(ready, 1);
  EXPECT_EQ(fds[0].revents, 0);
  EXPECT_EQ(fds[1].revents, POLLIN);
  // With a parker, the waits parked rather than blocked.
  if (GetParam()) {
    EXPECT_GE(parker_.parks, 2);
  }

  // Ready already: no wait at all, and the same descriptors can be waited for again.
  int parks = parker_.parks;
  EXPECT_EQ(WaitFds(fds, Clock::now() + 1s), 1);
  EXPECT_EQ(parker_.parks, parks);
}

INSTANTIATE_TEST_SUITE_P(Waits, WaitFdsTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Parked" : "Blocking"; });

}  // namespace
}  // namespace platform::sync
