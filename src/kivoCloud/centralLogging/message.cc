#include "kivoCloud/centralLogging/message.h"

#include "platform/fmt/fmt.h"
#include "platform/json/decode.h"

namespace kivoCloud::centralLogging {

std::string Message::Format() const {
  return fmt::Sprintf("%s (%s) %s ", Host, MachineName, Content);
}

void Message::ToJSON(json::Writer& w) const {
  w.Object()
      .Field("machine_name", MachineName)
      .Field("service", Service)
      .Field("host", Host)
      .Field("content", Content);
}

errors::Result<Message> Message::FromJSON(const nlohmann::json& v) {
  Message m;
  struct Field {
    const char* key;
    std::string* value;
  };
  for (Field f : {Field{"machine_name", &m.MachineName}, Field{"service", &m.Service},
                  Field{"host", &m.Host}, Field{"content", &m.Content}}) {
    auto got = json::GetString(v, f.key);
    if (!got) return std::unexpected(got.error());
    *f.value = std::move(*got);
  }
  return m;
}

}  // namespace kivoCloud::centralLogging
