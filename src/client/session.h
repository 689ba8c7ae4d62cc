// A session for an API key: the key exchange (hand, then shake) against a registry.
#pragma once

#include <string>

#include "platform/errors/errors.h"
#include "platform/http/client.h"

namespace client {

// Runs the exchange for the key key_id, whose private key is key_base64 (standard base64 of
// PKCS#1 DER, as the registry issues it; surrounding white space ignored), and answers the
// session's bearer token.
errors::Result<std::string> OpenSession(const std::string& url, const std::string& key_id,
                                        std::string key_base64, http::ClientTLSConfig tls);

}  // namespace client
