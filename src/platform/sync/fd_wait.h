// Waiting for file descriptors in the style of park.h: a fiber parks until one is ready (a
// process-wide epoll thread wakes it) and its thread serves others meanwhile; a plain thread
// blocks in poll.
#pragma once

#include <poll.h>

#include <optional>
#include <span>

#include "platform/sync/park.h"

namespace platform::sync {

// Waits until one of fds (distinct descriptors) is ready for its events, as poll(2) reports
// them in revents, or until deadline. Answers how many are ready: 0 when none is, at the
// deadline or earlier (callers check what they wait for again); -1 with errno on failure.
int WaitFds(std::span<pollfd> fds, std::optional<Clock::time_point> deadline);

}  // namespace platform::sync
