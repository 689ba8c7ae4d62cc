/*
 * Send stamps the message with this sender's machine and service names and posts it as JSON. The
 * send counts as done only when the server answers status 200 with a body whose "status" string is
 * "OK"; any other outcome becomes an error for the caller's retry loop.
 */
#include "kivoCloud/centralLogging/rest_sender.h"

#include <unistd.h>

#include "kivoCloud/http_clients/http_clients.h"
#include "platform/fmt/fmt.h"
#include "platform/json/decode.h"
#include "platform/json/writer.h"

namespace kivoCloud::centralLogging {

namespace {

std::string HostName() {
  char name[256] = "";
  // The size passed is one byte short of the buffer, which starts zero-filled, so a truncated name
  // still ends in a NUL; on failure the name is empty.
  if (::gethostname(name, sizeof name - 1) != 0) return "";
  return name;
}

}  // namespace

RestSender::RestSender(std::string serverUrl, std::string serviceName,
                       std::shared_ptr<http_clients::BaseHttpClient> httpClient)
    : serverUrl(std::move(serverUrl)),
      machineName(HostName()),
      serviceName(std::move(serviceName)),
      httpClient(std::move(httpClient)) {}

errors::Error RestSender::Send(const context::Context& ctx, Message message) {
  message.MachineName = machineName;
  message.Service = serviceName;
  std::string url = urlFunc ? fmt::Sprintf("%s/log", urlFunc()) : serverUrl;
  if (!httpClient) {
    return errors::Make<LoggingConfigError>("log agent has no HTTP client to send with");
  }
  auto req = http::NewClientRequest(ctx, "POST", url, json::Marshal(message));
  if (!req) return fmt::Errorf("failed to send log message to %q: %w", url, req.error());
  req->Header.Set("Content-Type", "application/json");
  auto resp = httpClient->Do(*req);
  if (!resp) return fmt::Errorf("failed to send log message to %q: %w", url, resp.error());
  if (resp->StatusCode != 200) {
    return errors::New(
        fmt::Sprintf("failed to send log message to %q: server responded with status code %q", url,
                     resp->Status));
  }
  auto doc = json::Decode(resp->Body);
  // When the body does not decode, both results carry that error, and the status error is reported
  // before the message error.
  auto status = doc ? json::GetString(*doc, "status") : std::unexpected(doc.error());
  auto text = doc ? json::GetString(*doc, "message") : std::unexpected(doc.error());
  if (!status || !text) {
    return fmt::Errorf("failed to decode response from log server %q: %w", url,
                       status ? text.error() : status.error());
  }
  // Both members must be present as strings even on success; a status other than "OK" is reported
  // together with the server's message.
  if (*status != "OK") {
    return errors::New(fmt::Sprintf("failed to send log message to %q, server response was: %s %s",
                                    url, *status, *text));
  }
  return {};
}

std::shared_ptr<RestSender> NewRestSender(const std::string& serverUrl,
                                          const std::string& serviceName) {
  return std::make_shared<RestSender>(serverUrl, serviceName, http_clients::GetLogAgentClient());
}

}  // namespace kivoCloud::centralLogging
