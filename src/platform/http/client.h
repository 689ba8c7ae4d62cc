// Client sends HTTP requests to other services over libcurl: one transport per client whose
// connections (and TLS sessions) are kept and reused by every thread that uses the client, no
// proxy, time limits for connecting and for the whole exchange, and TLS with the system's roots
// plus the configured ones. Requests stream their bodies; answers are read whole, up to
// kMaxResponseBody, since the peers answer with short texts. Thread-safe.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/errors/errors.h"
#include "platform/http/header.h"
#include "platform/http/request.h"

namespace http {

// TLS settings of outgoing connections, with every file already read.
struct ClientTLSConfig {
  std::string RootCAsPEM;  // certificates trusted in addition to the system's roots
  std::string CertPEM;     // the certificate offered when a server asks for one ("" for none)
  std::string KeyPEM;      // its private key
  bool InsecureSkipVerify = false;
};

struct ClientConfig {
  using Duration = std::chrono::milliseconds;
  Duration DialTimeout{0};          // opening a connection; 0 = no limit of its own
  Duration TLSHandshakeTimeout{0};  // added to the connect limit; 0 = no limit of its own
  Duration Timeout{0};              // the whole exchange, answer body included; 0 = none
  int MaxIdleConns = 0;             // idle connections kept; 0 = libcurl's default
  long UploadBufferSize = 0;        // bytes a request body is sent in at most; 0 = libcurl's
  ClientTLSConfig TLS;
};

struct Response {
  int StatusCode = 0;
  std::string Status;  // the status line without its protocol, as received: "503 Try Later"
  http::Header Header;
  std::string Body;
};

// The most bytes of an answer body the client reads.
inline constexpr size_t kMaxResponseBody = 16 << 20;

class Client {
 public:
  explicit Client(ClientConfig config = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends req (an absolute URL; Method "" means GET) and reads the answer. The request's body
  // is sent with its ContentLength when that is known (>= 0), else chunked. Fails on a transport
  // error, the time limit (an error of type TimeoutError), the request's context ending, or an
  // answer body over kMaxResponseBody; an answer of any status is a response.
  errors::Result<Response> Do(Request& req);

  // Receives the pieces of an answer body as they arrive; answering false ends the exchange.
  using BodyFunc = std::function<bool(std::string_view)>;
  // Do for answers that stream without a set end (a watch): the body goes to body piece by
  // piece instead of into the response, with no size limit. The exchange ends with the body,
  // when body answers false (a response, not an error), or as Do's does.
  errors::Result<Response> Do(Request& req, const BodyFunc& body);

 private:
  errors::Result<Response> exchange(Request& req, const BodyFunc* body);

  struct Transport;
  ClientConfig config_;
  std::unique_ptr<Transport> transport_;
};

// The exchange ran out of time.
class TimeoutError : public errors::ErrorNode {
 public:
  explicit TimeoutError(std::string msg) : msg_(std::move(msg)) {}
  std::string Message() const override { return msg_; }

 private:
  std::string msg_;
};

// A request with method, absolute URL and body for Client::Do; ContentLength is the body's size.
errors::Result<Request> NewClientRequest(const context::Context& ctx, std::string_view method,
                                         std::string_view url, std::string body = "");

}  // namespace http
