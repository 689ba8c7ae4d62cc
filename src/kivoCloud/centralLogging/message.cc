#include "kivoCloud/centralLogging/message.h"

#include <array>

#include "platform/json/decode.h"

namespace kivoCloud::centralLogging {

namespace {

// The members of a posted message and the fields they fill.
std::array<json::StringField, 4> Fields(Message& m) {
  return {{{"machine_name", &m.MachineName},
           {"service", &m.Service},
           {"host", &m.Host},
           {"content", &m.Content}}};
}

}  // namespace

std::string Message::Format() const {
  std::string out;
  // Five characters of frame, and room for the newline the writer ends each line with.
  out.reserve(Host.size() + MachineName.size() + Content.size() + 6);
  out.append(Host).append(" (").append(MachineName).append(") ").append(Content).append(" ");
  return out;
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
  for (const json::StringField& f : Fields(m)) {
    auto got = json::GetString(v, f.key);
    if (!got) return std::unexpected(got.error());
    *f.value = std::move(*got);
  }
  return m;
}

errors::Result<Message> Message::Parse(std::string_view text) {
  Message m;
  if (json::DecodeStringFields(text, Fields(m))) return m;
  auto v = json::Decode(text);
  if (!v) return std::unexpected(v.error());
  return FromJSON(*v);
}

}  // namespace kivoCloud::centralLogging
