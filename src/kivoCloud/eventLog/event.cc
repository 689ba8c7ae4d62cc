#include "kivoCloud/eventLog/event.h"

#include "platform/fmt/fmt.h"
#include "platform/json/writer.h"

namespace kivoCloud::eventLog {

std::string Event::Format() const {
  std::string out;
  json::Writer w(out);
  w.JSON(Data);
  return out;
}

errors::Result<Event> Event::FromJSON(nlohmann::json v) {
  // An event is an object; `null` included, anything else would be stored as a line of its own.
  if (!v.is_object()) {
    return std::unexpected(
        fmt::Errorf("json: cannot unmarshal %s into an object", std::string(v.type_name())));
  }
  Event e;
  e.Data = std::move(v);
  return e;
}

}  // namespace kivoCloud::eventLog
