// Event: a structured record posted by a client, stored as one JSON line in the "event" logs.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "kivoCloud/centralLogging/message.h"
#include "platform/errors/errors.h"

namespace kivoCloud::eventLog {

struct Event : centralLogging::Formatable {
  // A JSON object (or null, the empty event).
  nlohmann::json Data;

  std::string Name() const override { return "event"; }
  // The compact JSON of Data, keys sorted, "<", ">" and "&" escaped.
  std::string Format() const override;
  // The event in a decoded JSON body, which must be an object (or null).
  static errors::Result<Event> FromJSON(nlohmann::json v);
};

}  // namespace kivoCloud::eventLog
