// Request is an HTTP request as a handler sees it: method, URL, header, a streaming body, the
// peer's address and TLS state, a context that ends when the client goes away, and the
// variables a router found in the path. A request belongs to the thread serving it.
#pragma once

#include <any>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/context/context.h"
#include "platform/errors/errors.h"
#include "platform/http/header.h"
#include "platform/http/reader.h"
#include "platform/http/url.h"

namespace http {

// State of a TLS connection as handlers need it.
struct ConnectionState {
  std::string Version;             // "TLSv1.3"
  std::string NegotiatedProtocol;  // ALPN result, "" when none
  std::string ServerName;          // SNI
  // The client's certificate chain in DER form, leaf first; empty when none was sent.
  std::vector<std::string> PeerCertificates;
};

struct BasicCredentials {
  std::string Username;
  std::string Password;
};

class Request {
 public:
  Request();

  std::string Method;  // "GET"
  http::URL URL;       // parsed request target
  std::string Proto = "HTTP/1.1";
  int ProtoMajor = 1;
  int ProtoMinor = 1;
  http::Header Header;                         // request fields, without Host
  std::string Host;                            // the Host field or the host of an absolute target
  int64_t ContentLength = 0;                   // -1 when unknown (chunked)
  std::string RequestURI;                      // the request target as received
  std::string RemoteAddr;                      // "ip:port" of the peer
  std::shared_ptr<const ConnectionState> TLS;  // null on a plain connection
  // The body; never null (an empty reader when there is none). A server's body is readable
  // only while the handler runs; what the handler leaves unread is drained (or the connection
  // closed) before the next request.
  std::shared_ptr<Reader> Body;

  // Variables a router took from the path ({name} -> value).
  std::map<std::string, std::string, std::less<>> Vars;
  // The route a router matched, as the router chooses to record it.
  std::any Route;

  // The request's context: cancelled when the client goes away, the handler is finished or
  // the server closes hard.
  const context::Context& Context() const { return ctx_; }
  // Replaces the context (the in-place form of WithContext).
  void SetContext(context::Context ctx) { ctx_ = std::move(ctx); }
  // A copy of the request with ctx as its context; the copy shares the body.
  Request WithContext(context::Context ctx) const;

  // The first value of the query parameter key, or "".
  std::string FormValue(std::string_view key) const { return URL.Query().Get(key); }
  // The user name and password of "Authorization: Basic ..."; nullopt when absent or malformed.
  std::optional<BasicCredentials> BasicAuth() const;
  void SetBasicAuth(std::string_view username, std::string_view password);
  // The raw value of the first cookie named name, or nullopt.
  std::optional<std::string> Cookie(std::string_view name) const;
  // The value of "User-Agent".
  std::string UserAgent() const { return Header.Get("User-Agent"); }

 private:
  context::Context ctx_;
};

// NewRequest builds a request for tests and for handlers called in-process: target is a path
// with an optional query or an absolute URL; Host defaults to "example.com", RemoteAddr to
// "192.0.2.1:1234", ContentLength to the body's size.
Request NewRequest(std::string_view method, std::string_view target, std::string body = "");

}  // namespace http
