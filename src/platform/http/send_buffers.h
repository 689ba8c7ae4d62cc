// The buffers file bytes pass through on their way into a TLS connection. They are shared by
// all connections and mapped apart from the heap: a connection holds one only while its bytes
// can go, and what is not kept for reuse goes back to the system at once, so a storm of slow
// downloads leaves no heap behind. Internal to the server.
#pragma once

#include <cstddef>
#include <memory>

namespace http::detail {

inline constexpr size_t kSendBufferBytes = 256 * 1024;

struct SendBufferReturn {
  void operator()(char* buf) const;
};
// A buffer of kSendBufferBytes; released, it goes back to the shared set.
using SendBuffer = std::unique_ptr<char[], SendBufferReturn>;

// A buffer, or null when no memory could be mapped.
SendBuffer TakeSendBuffer();

}  // namespace http::detail
