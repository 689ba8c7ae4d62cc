// Server serves HTTP/1.1 over TCP or TLS (and HTTP/2 where TLS negotiates it). A few I/O threads
// accept connections, read request headers and hold idle keep-alive connections without a
// thread each; a complete request runs its blocking-style handler on a fiber (fiber.h), whose
// every wait for the network parks it without a thread, after which the connection goes back to
// the I/O side. A header must arrive within HeaderTimeout of its first byte (a new connection's
// first one, TLS handshake included, within HeaderTimeout of the accept), an idle connection is
// closed after IdleTimeout, and a body or an answer that moves no byte for ProgressTimeout
// closes its connection and cancels its request. Running out of memory or descriptors refuses
// or closes connections, never the process. Listen, Serve, Shutdown and Close may be called
// from different threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/context/context.h"
#include "platform/errors/errors.h"
#include "platform/http/response_writer.h"

typedef struct ssl_ctx_st SSL_CTX;

namespace http {

// Returned by Serve and ListenAndServe after Shutdown or Close ("http: Server closed").
extern const errors::Error ErrServerClosed;

// 60 s, unless the environment sets KIVO_TEST_PROGRESS_TIMEOUT (a duration such as
// "2s", for tests that wait it out).
std::chrono::milliseconds DefaultProgressTimeout();

// The limits of the server; the defaults are those of the service.
struct ServerOptions {
  // A request header must be complete this long after its first byte arrived; a new
  // connection's first header (and its TLS handshake) this long after the accept.
  std::chrono::milliseconds HeaderTimeout = std::chrono::seconds(60);
  // A connection waiting for its next request is closed after this long.
  std::chrono::milliseconds IdleTimeout = std::chrono::minutes(3);
  // A request body that delivers no byte, or an answer that cannot send one, for this long
  // closes the connection and cancels the request's context; an HTTP/2 stream is reset.
  std::chrono::milliseconds ProgressTimeout = DefaultProgressTimeout();
  // Receives one line per server error (a handler's exception, an exhausted resource).
  // Defaults to standard error.
  std::function<void(const std::string&)> ErrorLog;
  // Serve HTTPS with this context (see NewServerTLSContext); null for plain HTTP.
  std::shared_ptr<SSL_CTX> TLS;
};

class Server {
 public:
  // addr is "host:port", ":port" (every address) or "host:0" (a free port).
  Server(std::string addr, Handler handler, ServerOptions options = {});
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
