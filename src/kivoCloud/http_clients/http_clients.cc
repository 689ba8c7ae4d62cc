/*
 * GetClient wraps a PlainHttpClient built from the configuration in at most one authenticating
 * client, choosing root-token over API-key authentication and plain otherwise, and puts the result
 * in a KivoHttpClient. GetLogAgentClient builds its client once from the configuration that
 * SetClientConfiguration stored in the process-wide store, so that call has to come first: a
 * missing configuration leaves the log agent client null for the rest of the process. Get and Post
 * of every client here go through its own Do.
 */
#include "kivoCloud/http_clients/http_clients.h"

#include <charconv>
#include <mutex>

#include "kivoCloud/auth/user.h"
#include "kivoCloud/config/config.h"
#include "kivoCloud/tap/errors.h"
#include "klog/klog.h"
#include "platform/fmt/fmt.h"
#include "platform/http/reader.h"

namespace kivoCloud::http_clients {

namespace {

// The key is "http_clients/default_client_conf"; the setter and the getter both use it.
const std::string kConfigKey = fmt::Sprintf("%s%s", "http_clients/", "default_client_conf");

http::ClientConfig TransportConfig(const KivoHTTPClientConfig& c) {
  using std::chrono::duration_cast;
  using Ms = http::ClientConfig::Duration;
  http::ClientConfig t;
  // duration_cast truncates each timeout to the transport's unit, dropping any finer remainder.
  t.DialTimeout = duration_cast<Ms>(c.DialTimeout);
  t.TLSHandshakeTimeout = duration_cast<Ms>(c.TlsHandshakeTimeout);
  t.Timeout = duration_cast<Ms>(c.RequestTimeout);
  t.MaxIdleConns = c.MaxIdleConnsPerHost;
  t.TLS = c.TLSClientConfig;
  return t;
}

// Get and Post without a deadline of their own, through client.Do.
errors::Result<http::Response> SimpleGet(BaseHttpClient& client, const std::string& url) {
  // With the background context the request has no cancellation; only the transport's timeouts
  // bound it.
  auto req = http::NewClientRequest(context::Background(), "GET", url);
  if (!req) return std::unexpected(req.error());
  return client.Do(*req);
}

errors::Result<http::Response> SimplePost(BaseHttpClient& client, const std::string& url,
                                          const std::string& contentType, std::string body) {
  auto req = http::NewClientRequest(context::Background(), "POST", url, std::move(body));
  if (!req) return std::unexpected(req.error());
  req->Header.Set("Content-Type", contentType);
  return client.Do(*req);
}

// "scheme://host[:port]" of the request's URL; scheme "http" when it has none.
std::string ServerAddress(const http::URL& url) {
  return fmt::Sprintf("%s://%s", url.Scheme.empty() ? "http" : url.Scheme, url.Host);
}

}  // namespace

void SetClientConfiguration(const KivoHTTPClientConfig& config) {
  config::GetConfigInstance().Set(kConfigKey, config);
}

errors::Result<KivoHTTPClientConfig> GetClientConfiguration() {
  auto stored = config::GetConfigInstance().Get(kConfigKey);
  // The pointer form of any_cast yields null for a stored value of another type, which is then
  // reported like a missing one.
  const auto* config = stored ? std::any_cast<KivoHTTPClientConfig>(&*stored) : nullptr;
  if (!config) return std::unexpected(errors::New("could not get saved TLS configuration"));
  return *config;
}

errors::Result<http::Response> PlainHttpClient::Get(const std::string& url) {
  return SimpleGet(*this, url);
}
errors::Result<http::Response> PlainHttpClient::Post(const std::string& url,
                                                     const std::string& contentType,
                                                     std::string body) {
  return SimplePost(*this, url, contentType, std::move(body));
}

errors::Result<http::Response> RootInUserContextHttpClient::Do(http::Request& request) {
  auth::SetUserContextToRootRequest(request, rootToken);
  return client->Do(request);
}
errors::Result<http::Response> RootInUserContextHttpClient::Get(const std::string& url) {
  return SimpleGet(*this, url);
}
errors::Result<http::Response> RootInUserContextHttpClient::Post(const std::string& url,
                                                                 const std::string& contentType,
                                                                 std::string body) {
  return SimplePost(*this, url, contentType, std::move(body));
}

errors::Result<http::Response> ApiKeyHttpClient::Get(const std::string& url) {
  return SimpleGet(*this, url);
}
errors::Result<http::Response> ApiKeyHttpClient::Post(const std::string& url,
                                                      const std::string& contentType,
                                                      std::string body) {
  return SimplePost(*this, url, contentType, std::move(body));
}

errors::Error ApiKeyHttpClient::setToken(http::Request& request, bool force) {
  auto token = apiKeyClient->GetAuthToken(force, ServerAddress(request.URL));
  if (!token) {
    // An unavailable UAK/TAP is not an error: the request goes out without an Authorization
    // header, as it also does when the token is empty.
    if (errors::As<tap::UakTapUnavailable>(token.error())) {
      klog::Warningf("%s, continuing without Authorization header", token.error());
      return {};
    }
    return fmt::Errorf("failed to get UAK/TAP auth token: %w", token.error());
  }
  if (token->empty()) return {};
  if (request.Header.Has("Authorization")) {
    if (auto v = klog::V(3)) v.Info("API Key HTTP Client: overwriting existing auth header");
  }
  // Any Authorization header already on the request is replaced.
  request.Header.Set("Authorization", "Bearer " + *token);
  return {};
}

errors::Result<http::Response> ApiKeyHttpClient::Do(http::Request& request) {
  // A URL with neither host nor scheme counts as no URL at all.
  if (request.URL.Host.empty() && request.URL.Scheme.empty()) {
    return std::unexpected(errors::New("request URL cannot be nil"));
  }
  std::string existing = request.Header.Get("Authorization");
  // A header of only spaces and tabs counts as absent; any other is kept, and the request is sent
  // once, with no token and no retry on 401.
  if (existing.find_first_not_of(" \t") != std::string::npos) {
    if (auto v = klog::V(3))
      v.Info("API Key HTTP Client: outgoing request already has auth header");
    return client->Do(request);
  }
  int64_t length = request.ContentLength;
  // An unknown ContentLength (negative) falls back to the Content-Length header, taken only when
  // it is all digits and not negative: "512" gives 512, while "12a" or "-5" leave it unknown.
  if (length < 0) {
    std::string declared = request.Header.Get("Content-Length");
    int64_t parsed = -1;
    auto [end, ec] = std::from_chars(declared.data(), declared.data() + declared.size(), parsed);
    if (ec == std::errc() && end == declared.data() + declared.size() && parsed >= 0) {
      length = parsed;
    }
  }
  // A body of unknown length cannot be kept for a second attempt either.
  if (length > kSmallRequestLimit || length < 0) {
    if (auto v = klog::V(3))
      v.Info("API Key HTTP Client: large request detected, pre-fetching fresh token");
    if (auto err = setToken(request, true)) return std::unexpected(err);
    if (auto v = klog::V(3)) v.Info("API Key HTTP Client: sending large request with fresh token");
    return client->Do(request);
  }
  // A zero length has no body to buffer, so retries go ahead without replacing it.
  if (length <= 0) return handleOriginalRetryLogic(request, std::nullopt);

  auto body = http::ReadAll(*request.Body);
  if (!body) return std::unexpected(fmt::Errorf("failed to read request body: %w", body.error()));
  // Checked again after reading, since the declared length need not match the bytes actually read.
  if (static_cast<int64_t>(body->size()) > kSmallRequestLimit) {
    return std::unexpected(
        errors::New(fmt::Sprintf("request body size (%d bytes) exceeds buffer limit (%d bytes)",
                                 body->size(), kSmallRequestLimit)));
  }
  if (auto v = klog::V(3)) {
    v.Infof("API Key HTTP Client: small request buffered (%d bytes), enabling retries",
            body->size());
  }
  return handleOriginalRetryLogic(request, std::move(*body));
}

errors::Result<http::Response> ApiKeyHttpClient::handleOriginalRetryLogic(
    http::Request& request, const std::optional<std::string>& body) {
  // The first attempt refreshes the token only if ForceTokenRefresh is set; each 401 makes the
  // next attempt force a refresh. A transport error or any other status ends the loop at once: for
  // example, a 401 and then a 200 returns the 200 from the second attempt, while kMaxAttempts
  // answers of 401 end in the retries error.
  bool refresh = ForceTokenRefresh;
  for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
    if (auto v = klog::V(3)) v.Info("API Key HTTP Client: fetching auth token");
    if (auto err = setToken(request, refresh)) return std::unexpected(err);
    if (body) {
      // Every attempt sends the buffered body from its start.
      request.Body = std::make_shared<http::StringReader>(*body);
      request.ContentLength = static_cast<int64_t>(body->size());
    }
    if (auto v = klog::V(3)) v.Info("API Key HTTP Client: sending modified request");
    auto resp = client->Do(request);
    if (!resp || resp->StatusCode != 401) return resp;
    if (auto v = klog::V(3)) v.Info("API Key HTTP Client: retrying request");
    refresh = true;
  }
  return std::unexpected(
      errors::New(fmt::Sprintf("exceeded %d authentication retries", kMaxAttempts)));
}

errors::Result<std::shared_ptr<ApiKeyHttpClient>> NewApiKeyHttpClient(
    const std::string& keyId, const std::string& keyString, std::shared_ptr<BaseHttpClient> inner) {
  auto keys = api_keys::NewAPIKeyClient(keyString, keyId, inner);
  if (!keys)
    return std::unexpected(fmt::Errorf("API Key Client cannot be initialized: %w", keys.error()));
  // inner is handed both to the API key client and to the wrapper that sends the requests.
  return std::make_shared<ApiKeyHttpClient>(std::move(inner), *keys);
}

std::shared_ptr<KivoHttpClient> GetClient(const KivoHTTPClientConfig& config) {
  auto plain = std::make_shared<PlainHttpClient>(TransportConfig(config));
  // With both flags set, root-token authentication wins and the API key settings are ignored.
  if (config.UseRootTokenAuthentication) {
    if (auto v = klog::V(3)) v.Info("New RootInUserContextHttpClient has been created");
    return std::make_shared<KivoHttpClient>(
        std::make_shared<RootInUserContextHttpClient>(plain, config.RootToken));
  }
  if (config.UseAPIKeyAuthentication) {
    auto client = NewApiKeyHttpClient(config.APIKeyId, config.APIKeyString, plain);
    if (!client) {
      klog::Errorf("failed creating API Key HTTP Client.Error: %s", client.error());
      // A key client that cannot be built is logged and turns into a null client, not an error.
      return nullptr;
    }
    if (auto v = klog::V(3)) v.Info("New ApiKeyHttpClient has been created");
    return std::make_shared<KivoHttpClient>(*client);
  }
  if (auto v = klog::V(3)) v.Info("New plain HTTP client has been created");
  return std::make_shared<KivoHttpClient>(plain);
}

std::shared_ptr<KivoHttpClient> GetLogAgentClient() {
  static std::once_flag once;
  static std::shared_ptr<KivoHttpClient> client;
  // Runs once per process, even when it fails: later calls keep returning the same client, or
  // null.
  std::call_once(once, [] {
    if (auto v = klog::V(3)) v.Info("Creating Log Agent HTTP Client...\n");
    auto config = GetClientConfiguration();
    if (!config) {
      klog::Errorf("failed getting client configuration: %s", config.error());
      return;
    }
    client = GetClient(*config);
  });
  return client;
}

}  // namespace kivoCloud::http_clients
