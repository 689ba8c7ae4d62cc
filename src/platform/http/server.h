// Server serves HTTP/1.1 over TCP with one thread per connection: requests of a connection are
// handled in turn (keep-alive), bodies are streamed in large chunks, and nothing is timed out.
// Listen, Serve, Shutdown and Close may be called from different threads.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/context/context.h"
#include "platform/errors/errors.h"
#include "platform/http/response_writer.h"

namespace http {

// Returned by Serve and ListenAndServe after Shutdown or Close ("http: Server closed").
extern const errors::Error ErrServerClosed;

class Server {
 public:
  // addr is "host:port", ":port" (every address) or "host:0" (a free port).
  Server(std::string addr, Handler handler);
  ~Server();  // closes the server hard if it is still serving
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and listens; a taken port or an unknown host is an error.
  errors::Error Listen();
  // Accepts connections until Shutdown or Close, then returns ErrServerClosed; Listen must
  // have succeeded.
  errors::Error Serve();
  errors::Error ListenAndServe();

  // The bound address ("127.0.0.1:43817") once Listen succeeded, else the configured one.
  std::string Addr() const;
  // The bound port once Listen succeeded, else 0.
  int Port() const;

  // Stops accepting, closes idle connections and waits for active requests to finish. When
  // ctx ends first the remaining connections are closed hard and ctx's error is returned.
  errors::Error Shutdown(const context::Context& ctx);
  // Closes the listener and every connection at once; running handlers see their request
  // context cancelled and their writes fail.
  errors::Error Close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace http
