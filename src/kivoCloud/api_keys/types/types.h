// APIKey: one API key's record: its groups and lifetime (its key pair lives with the exchange).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "platform/errors/errors.h"
#include "platform/json/writer.h"

namespace kivoCloud::api_keys::types {

using Time = std::chrono::system_clock::time_point;

struct APIKey {
  std::string Id;
  std::optional<std::vector<std::string>> Groups;  // nullopt: none given (null in JSON)
  Time Expiration;
  Time Created;

  bool IsExpired() const { return std::chrono::system_clock::now() > Expiration; }

  void ToJSON(json::Writer& w) const {
    w.Object()
        .Field("id", Id)
        .Field("groups", Groups)
        .Field("expiration", Expiration)
        .Field("created", Created);
  }
  static errors::Result<APIKey> Parse(std::string_view text);
};

}  // namespace kivoCloud::api_keys::types
