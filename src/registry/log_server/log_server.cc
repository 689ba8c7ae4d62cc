#include "registry/log_server/log_server.h"

#include "kivoCloud/centralLogging/log_file_buffer.h"
#include "kivoCloud/centralLogging/message.h"
#include "kivoCloud/eventLog/event.h"
#include "klog/klog.h"
#include "platform/fmt/fmt.h"
#include "platform/http/body_limit.h"
#include "platform/http/server.h"
#include "platform/json/decode.h"
#include "platform/mux/mux.h"
#include "registry/log_server/view.h"
#include "registry/response/response.h"

namespace log_server {
namespace {

namespace centralLogging = kivoCloud::centralLogging;
namespace eventLog = kivoCloud::eventLog;

// Log lines arrive in batches of 8 KiB; a body may hold many.
constexpr size_t kMaxLogBody = 8 << 20;

// The request body; answers 413 for a body over kMaxLogBody (400 for one that failed) and
// returns nullopt on failure.
std::optional<std::string> ReadBody(http::ResponseWriter& w, http::Request& r) {
  auto body = http::ReadAllLimited(r, kMaxLogBody);
  if (!body) {
    response::ClientRequestError(w, http::BodyErrorStatus(body.error()), body.error().Message());
    return std::nullopt;
  }
  return std::move(*body);
}

// The request body as JSON; answers as ReadBody does, or 400 with the decoder's text, and
// returns nullopt on failure.
std::optional<nlohmann::json> DecodeBody(http::ResponseWriter& w, http::Request& r) {
  auto body = ReadBody(w, r);
  if (!body) return std::nullopt;
  auto v = json::Decode(*body);
  if (!v) {
    response::ClientRequestError(w, http::StatusBadRequest, v.error().Message());
    return std::nullopt;
  }
  return std::move(*v);
}

// Whether service names a service directory; answers 400 when it does not.
bool CheckService(http::ResponseWriter& w, std::string_view service) {
  auto name = centralLogging::ServiceName(service);
  if (!name) response::ClientRequestError(w, http::StatusBadRequest, name.error().Message());
  return name.has_value();
}

// The response as the archive's destination.
class ResponseSink : public io::Writer {
 public:
  explicit ResponseSink(http::ResponseWriter& w) : w_(w) {}
  errors::Error Write(const char* data, size_t n) override {
    auto written = w_.Write(std::string_view(data, n));
    return written ? errors::Error() : written.error();
  }

 private:
  http::ResponseWriter& w_;
};

}  // namespace

std::string EventMessage::Text() const {
  std::string out = fmt::Sprintf(": \nid: %v\nevent: %v\n", Id, Event);
  if (!Data.empty()) out += fmt::Sprintf("data: %v\n ", Data);
  out += "\n\n";
  return out;
}

void LogServer::RegisterRoutes(mux::Router& router) {
  auto bind = [this](void (LogServer::*method)(http::ResponseWriter&, http::Request&)) {
    return [this, method](http::ResponseWriter& w, http::Request& r) { (this->*method)(w, r); };
  };
  // Named routes are added in the order the permission list shows them.
  router.HandleFunc("/log/streamer", bind(&LogServer::handleView))
      .Methods("GET")
      .Name(kRouteStreamLog);
  router.HandleFunc("/log/archive", bind(&LogServer::handleGetArchive))
      .Methods("GET")
      .Name(kRouteGetLogArchive);
  router.HandleFunc("/log/archive", bind(&LogServer::handleOptions)).Methods("OPTIONS");
  router.HandleFunc("/log/event", bind(&LogServer::handleEvent))
      .Methods("POST")
      .Name(kRouteSendLogEvent);
  router.HandleFunc("/log/event", bind(&LogServer::handleOptions)).Methods("OPTIONS");
  router.HandleFunc("/log", bind(&LogServer::HandleLogOutput)).Methods("GET").Name(kRouteStreamLog);
  router.HandleFunc("/log", bind(&LogServer::HandleIncomingMessage))
      .Methods("POST")
      .Name(kRouteSendLog);
  router.HandleFunc("/log", bind(&LogServer::handleOptions)).Methods("OPTIONS");
}

void LogServer::HandleIncomingMessage(http::ResponseWriter& w, http::Request& r) {
  auto body = ReadBody(w, r);
  if (!body) return;
  auto message = centralLogging::Message::Parse(*body);
  if (!message) {
    response::ClientRequestError(w, http::StatusBadRequest, message.error().Message());
    return;
  }
  if (!CheckService(w, message->Service)) return;
  message->Host = r.RemoteAddr;
  if (errors::Error err = backend->IncomingMessage(
          std::make_shared<centralLogging::Message>(std::move(*message)))) {
    response::InternalError(w, err);
    return;
  }
  response::Success(w, nullptr);
}

void LogServer::handleEvent(http::ResponseWriter& w, http::Request& r) {
  auto v = DecodeBody(w, r);
  if (!v) return;
  auto event = eventLog::Event::FromJSON(std::move(*v));
  if (!event) {
    response::ClientRequestError(w, http::StatusBadRequest, event.error().Message());
    return;
  }
  if (errors::Error err =
          backend->IncomingMessage(std::make_shared<eventLog::Event>(std::move(*event)))) {
    response::InternalError(w, err);
    return;
  }
  response::Success(w, nullptr);
}

void LogServer::HandleLogOutput(http::ResponseWriter& w, http::Request& r) {
  std::string service = r.FormValue("service");
  if (!service.empty()) {
    streamLog(w, r, service);
    return;
  }
  response::Success(w, backend->ListServices());
}

void LogServer::streamLog(http::ResponseWriter& w, http::Request& r, const std::string& service) {
  if (!CheckService(w, service)) return;
  auto lines = backend->Tail(service);
  if (!lines) {
    klog::Errorf("failed to follow the logs of %q: %s", service, lines.error());
    http::Error(w, "Not Found", http::StatusNotFound);
    return;
  }
  if (!w.CanFlush()) {
    response::InternalError(w, errors::New("writer does not support streaming"));
    return;
  }
  w.Header().Set("Content-Type", "text/event-stream");
  w.Header().Set("Cache-Control", "no-cache");
  w.Header().Set("Connection", "keep-alive");
  // The header goes out at once, so that the client sees the stream open before any line.
  w.WriteHeader(http::StatusOK);
  if (w.Flush()) return;
  // The follower ends with the request: when the client goes away its context ends and the
  // wait for the next line with it; the follower's file is closed as `lines` goes. A stream
  // with nothing new sends a comment every half progress limit, which keeps proxies from
  // closing it and ends it (the write fails) once its client stops reading.
  const context::Context& ctx = r.Context();
  const auto keep_alive = http::DefaultProgressTimeout() / 2;
  for (;;) {
    auto [wait, stop_waiting] = context::WithTimeout(ctx, keep_alive);
    auto line = (*lines)->Next(wait);
    stop_waiting();
    if (!line) {
      if (ctx.Done() || !errors::Is(wait.Err(), context::DeadlineExceeded)) {
        return;
      }
      if (!w.Write(": keep-alive\n\n") || w.Flush()) return;
      continue;
    }
    EventMessage event{
        .Id =
            std::chrono::duration_cast<std::chrono::seconds>(line->Time.time_since_epoch()).count(),
        .Data = std::move(line->Text),
        .Event = "message",
    };
    if (!w.Write(event.Text()) || w.Flush()) return;
  }
}

void LogServer::handleGetArchive(http::ResponseWriter& w, http::Request& r) {
  std::string service = r.FormValue("service");
  if (service.empty() || !CheckService(w, service)) return;
  w.Header().Set("Content-Disposition", "attachment; filename=" + service + ".tar.gz");
  w.Header().Set("Content-Type", "application/octet-stream");
  ResponseSink sink(w);
  if (errors::Error err = backend->Compress(r.Context(), service, sink)) {
    response::InternalError(w, fmt::Errorf("failed to compress log archive: %w", err));
  }
}

void LogServer::handleView(http::ResponseWriter& w, http::Request&) {
  w.Header().Set("Content-Type", "text/html");
  (void)w.Write(kViewPage);
}

void LogServer::handleOptions(http::ResponseWriter& w, http::Request&) {
  w.Header().Add("Access-Control-Allow-Methods", "GET, POST");
  w.Header().Add("Access-Control-Allow-Headers", "Origin, X-Requested-With, Content-Type, Accept");
  w.Header().Add("Access-Control-Request-Headers", "origin, content-type");
  w.WriteHeader(http::StatusOK);
}

}  // namespace log_server
