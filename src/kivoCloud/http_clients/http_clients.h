// The service's outgoing HTTP clients: the configuration start-up stores once, and the factory
// that turns it into a client that sends requests plainly, as root on behalf of the caller, or
// with an API key's session token.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "kivoCloud/api_keys/client.h"
#include "kivoCloud/http_clients/base.h"

namespace kivoCloud::http_clients {

struct KivoHTTPClientConfig {
  std::chrono::nanoseconds DialTimeout{0};
  std::chrono::nanoseconds TlsHandshakeTimeout{0};
  std::chrono::nanoseconds RequestTimeout{0};
  http::ClientTLSConfig TLSClientConfig;
  int MaxIdleConnsPerHost = 0;
  bool UseAPIKeyAuthentication = false;
  std::string APIKeyId;
  std::string APIKeyString;
  bool UseRootTokenAuthentication = false;
  std::string RootToken;
  int NumRetries = 0;  // not used by any client
};

// Stores a copy of config for GetClientConfiguration and the log agent's client.
void SetClientConfiguration(const KivoHTTPClientConfig& config);
// The stored configuration, or an empty one and "could not get saved TLS configuration".
errors::Result<KivoHTTPClientConfig> GetClientConfiguration();

// The handle users hold: forwards to the client the factory chose.
class KivoHttpClient : public BaseHttpClient {
 public:
  explicit KivoHttpClient(std::shared_ptr<BaseHttpClient> client) : client(std::move(client)) {}
  errors::Result<http::Response> Do(http::Request& request) override { return client->Do(request); }
  errors::Result<http::Response> Get(const std::string& url) override { return client->Get(url); }
  errors::Result<http::Response> Post(const std::string& url, const std::string& contentType,
                                      std::string body) override {
    return client->Post(url, contentType, std::move(body));
  }

 private:
  std::shared_ptr<BaseHttpClient> client;
};

// The plain client over one transport.
class PlainHttpClient : public BaseHttpClient {
 public:
  explicit PlainHttpClient(http::ClientConfig config) : client(std::move(config)) {}
  errors::Result<http::Response> Do(http::Request& request) override { return client.Do(request); }
  errors::Result<http::Response> Get(const std::string& url) override;
  errors::Result<http::Response> Post(const std::string& url, const std::string& contentType,
                                      std::string body) override;

 private:
  http::Client client;
};

// Sends every request with the root token, on behalf of the caller in the request's context.
class RootInUserContextHttpClient : public BaseHttpClient {
 public:
  RootInUserContextHttpClient(std::shared_ptr<BaseHttpClient> client, std::string rootToken)
      : client(std::move(client)), rootToken(std::move(rootToken)) {}
  errors::Result<http::Response> Do(http::Request& request) override;
  errors::Result<http::Response> Get(const std::string& url) override;
  errors::Result<http::Response> Post(const std::string& url, const std::string& contentType,
                                      std::string body) override;

 private:
  std::shared_ptr<BaseHttpClient> client;
  std::string rootToken;
};

// Sends requests with an API key's session token. Bodies up to kSmallRequestLimit are kept so
// that a request answered 401 is sent once more with a fresh token; a larger one is sent once,
// with a token fetched for it.
class ApiKeyHttpClient : public BaseHttpClient {
 public:
  static constexpr int64_t kSmallRequestLimit = 131072;
  static constexpr int kMaxAttempts = 2;

  ApiKeyHttpClient(std::shared_ptr<BaseHttpClient> client,
                   std::shared_ptr<TokenSource> apiKeyClient)
      : client(std::move(client)), apiKeyClient(std::move(apiKeyClient)) {}

  errors::Result<http::Response> Do(http::Request& request) override;
  errors::Result<http::Response> Get(const std::string& url) override;
  errors::Result<http::Response> Post(const std::string& url, const std::string& contentType,
                                      std::string body) override;

  bool ForceTokenRefresh = false;

 private:
  // Sets "Authorization" for request from a token; false (after logging) when the server has
  // no exchange and the request goes without.
  errors::Error setToken(http::Request& request, bool force);
  errors::Result<http::Response> handleOriginalRetryLogic(http::Request& request,
                                                          const std::optional<std::string>& body);

  std::shared_ptr<BaseHttpClient> client;
  std::shared_ptr<TokenSource> apiKeyClient;
};

errors::Result<std::shared_ptr<ApiKeyHttpClient>> NewApiKeyHttpClient(
    const std::string& keyId, const std::string& keyString, std::shared_ptr<BaseHttpClient> inner);

// A client for config; null when it cannot be built (logged).
std::shared_ptr<KivoHttpClient> GetClient(const KivoHTTPClientConfig& config);
// The log agent's client, built once from the stored configuration; null when that failed.
std::shared_ptr<KivoHttpClient> GetLogAgentClient();

}  // namespace kivoCloud::http_clients
