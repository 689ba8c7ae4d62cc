// Waiting in tests for something another thread or process brings about: the condition is
// polled until it holds or a deadline passes, so that a test waits as long as needed and a fault
// fails it instead of hanging it. Never sleep for a fixed time to let something happen.
#pragma once

#include <chrono>
#include <thread>

namespace testutil {

// Polls cond every `every` until it answers true (true) or `timeout` has passed (the answer of
// one last call).
template <typename Cond>
bool WaitUntil(Cond&& cond, std::chrono::milliseconds timeout = std::chrono::seconds(20),
               std::chrono::milliseconds every = std::chrono::milliseconds(5)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= deadline) return cond();
    std::this_thread::sleep_for(every);
  }
  return true;
}

}  // namespace testutil
