/*
 * Trims the key, wraps a plain HTTP client carrying the given TLS settings in an API-key client,
 * and asks that client for the session token at url.
 */
#include "client/session.h"

#include "kivoCloud/api_keys/client.h"
#include "kivoCloud/http_clients/http_clients.h"

namespace client {

errors::Result<std::string> OpenSession(const std::string& url, const std::string& key_id,
                                        std::string key_base64, http::ClientTLSConfig tls) {
  // Only trailing white space is cut, such as the newline at the end of a key file, before the key
  // reaches the key client.
  while (!key_base64.empty() && std::isspace(static_cast<unsigned char>(key_base64.back()))) {
    key_base64.pop_back();
  }
  auto plain = std::make_shared<kivoCloud::http_clients::PlainHttpClient>(
      http::ClientConfig{.TLS = std::move(tls)});
  auto keys = kivoCloud::api_keys::NewAPIKeyClient(key_base64, key_id, plain);
  if (!keys) return std::unexpected(keys.error());
  return (*keys)->GetAuthToken(true, url);
}

}  // namespace client
