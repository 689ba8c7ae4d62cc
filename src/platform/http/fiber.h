// Fibers let the server run blocking-style exchanges without a thread each. A fiber has a small
// stack of its own (reserved, committed only as it is touched) and runs on the threads of the
// server's io_context, one at a time; while it runs, the waits of platform::sync and of the
// connections park it and its thread serves others. Internal to the server.
#pragma once

#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <functional>

namespace http::detail {

// The stack each fiber reserves.
inline constexpr size_t kFiberStackSize = 256 * 1024;

// Where a new fiber first runs: from the io_context's queue, or at once on the calling I/O
// thread until it first parks (the caller then must hold no lock the fiber might take).
enum class FiberStart { kQueued, kNow };

// Runs fn on a fiber of its own; false when no stack could be had (out of memory or mappings).
// fn must not throw.
bool StartFiber(boost::asio::io_context& io, std::function<void()> fn,
                FiberStart start = FiberStart::kQueued);

}  // namespace http::detail
