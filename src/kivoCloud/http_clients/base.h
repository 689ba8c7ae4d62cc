// BaseHttpClient: what every outgoing client of the service offers; TokenSource: where the
// API-key client takes its bearer tokens.
#pragma once

#include <string>

#include "platform/errors/errors.h"
#include "platform/http/client.h"
#include "platform/http/request.h"

namespace kivoCloud::http_clients {

class BaseHttpClient {
 public:
  virtual ~BaseHttpClient() = default;
  virtual errors::Result<http::Response> Do(http::Request& request) = 0;
  virtual errors::Result<http::Response> Get(const std::string& url) = 0;
  virtual errors::Result<http::Response> Post(const std::string& url,
                                              const std::string& contentType, std::string body) = 0;
};

// Bearer tokens of an API key's sessions, from the cache unless a refresh is forced.
class TokenSource {
 public:
  virtual ~TokenSource() = default;
  virtual errors::Result<std::string> GetAuthToken(bool forceRefresh, const std::string& url) = 0;
};

}  // namespace kivoCloud::http_clients
