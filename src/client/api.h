// Api sends the registry's JSON requests for the client: the settings' address, credentials and
// TLS on every request, the answer's envelope opened, a refusal turned into a ServerError.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "client/config.h"
#include "platform/context/context.h"
#include "platform/http/client.h"

namespace client {

// The TLS settings of the client's requests, with every file read.
errors::Result<http::ClientTLSConfig> LoadTLS(const Settings& settings);

class Api {
 public:
  Api(Settings settings, http::ClientTLSConfig tls);

  // Sends req (whose URL is absolute) with the credentials; any status is an answer.
  errors::Result<http::Response> Send(http::Request& req);

  // A request to a JSON route: the envelope's "body" of a 2xx answer, else a ServerError.
  errors::Result<nlohmann::json> Call(const context::Context& ctx, std::string_view method,
                                      const std::string& path_and_query, std::string body = "",
                                      std::string_view content_type = "");

  const Settings& settings() const { return settings_; }

 private:
  Settings settings_;
  http::Client http_;
};

// The JSON payload of a 2xx answer, or a ServerError with the envelope's message.
errors::Result<nlohmann::json> OpenEnvelope(const http::Response& resp);

}  // namespace client
