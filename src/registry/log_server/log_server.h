// The log routes: log agents post entries and events, operators list the services, follow a
// service's log as an event stream (with a small HTML viewer) and download a service's logs as
// an archive. The object holds no request state; every method may run on many threads at once.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/http/http.h"
#include "registry/log_server/backend.h"

namespace mux {
class Router;
}

namespace log_server {

// Route names, the names that permission groups grant.
inline constexpr const char* kRouteSendLog = "send_log";
inline constexpr const char* kRouteStreamLog = "stream_log";
inline constexpr const char* kRouteSendLogEvent = "send_log_event";
inline constexpr const char* kRouteGetLogArchive = "get_log_archive";

// One server-sent event.
struct EventMessage {
  int64_t Id = 0;
  std::string Data;
  std::string Event;
  // ": \nid: ...\nevent: ...\ndata: ...\n \n\n", the data line left out when Data is empty.
  std::string Text() const;
};

class LogServer {
 public:
  explicit LogServer(std::shared_ptr<Backend> backend) : backend(std::move(backend)) {}

  // Mounts the routes on the log server's sub-router (prefix "/").
  void RegisterRoutes(mux::Router& router);

  // POST "/log": stores one Message, its host being the sender's address.
  void HandleIncomingMessage(http::ResponseWriter& w, http::Request& r);
  // GET "/log": the services, or with "service" the live stream of that service.
  void HandleLogOutput(http::ResponseWriter& w, http::Request& r);

 private:
  void streamLog(http::ResponseWriter& w, http::Request& r, const std::string& service);
  void handleEvent(http::ResponseWriter& w, http::Request& r);
  void handleGetArchive(http::ResponseWriter& w, http::Request& r);
  void handleView(http::ResponseWriter& w, http::Request& r);
  void handleOptions(http::ResponseWriter& w, http::Request& r);

  std::shared_ptr<Backend> backend;
};

}  // namespace log_server
