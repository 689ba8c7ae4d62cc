// RestSender posts messages to a log server's "/log" route through the log agent's client.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "kivoCloud/centralLogging/messages_client.h"
#include "kivoCloud/http_clients/base.h"

namespace kivoCloud::centralLogging {

class RestSender : public MessageSender {
 public:
  // Sends as this machine (its host name) and serviceName through httpClient.
  RestSender(std::string serverUrl, std::string serviceName,
             std::shared_ptr<http_clients::BaseHttpClient> httpClient);

  errors::Error Send(const context::Context& ctx, Message message) override;

 private:
  std::string serverUrl;
  std::function<std::string()> urlFunc;  // a base address to post to; unused here
  std::string machineName;
  std::string serviceName;
  std::shared_ptr<http_clients::BaseHttpClient> httpClient;
};

// A sender with the log agent's client (see http_clients::GetLogAgentClient).
std::shared_ptr<RestSender> NewRestSender(const std::string& serverUrl,
                                          const std::string& serviceName);

}  // namespace kivoCloud::centralLogging
