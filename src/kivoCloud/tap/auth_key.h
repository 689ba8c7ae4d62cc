// AuthKey: the stored public half of one API key's RSA pair, with its lifetime.
#pragma once

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>

#include "platform/crypto/rsa.h"
#include "platform/errors/errors.h"
#include "platform/json/writer.h"

namespace kivoCloud::tap {

using Time = std::chrono::system_clock::time_point;

struct AuthKey {
  std::string Id;
  crypto::RSAPublicKey PublicKey;
  Time Created;
  Time Expires;

  bool IsExpired() const { return std::chrono::system_clock::now() > Expires; }

  // {"Id", "PublicKey": {"N": <integer>, "E": <integer>}, "Created", "Expires"}
  void ToJSON(json::Writer& w) const;
  static errors::Result<AuthKey> Parse(std::string_view text);
};

}  // namespace kivoCloud::tap
