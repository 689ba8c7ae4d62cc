// What the central log store keeps: anything Formatable, stored as one line in the file set of
// its name; Message, a batch of log lines posted by a log agent.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "platform/errors/errors.h"
#include "platform/json/writer.h"

namespace kivoCloud::centralLogging {

class Formatable {
 public:
  virtual ~Formatable() = default;
  // The service (file set) the entry belongs to.
  virtual std::string Name() const = 0;
  // The text stored for the entry.
  virtual std::string Format() const = 0;
};

struct Message : Formatable {
  std::string MachineName;
  std::string Service;
  std::string Host;  // replaced on receipt by the sender's address
  std::string Content;

  std::string Name() const override { return Service; }
  // "<host> (<machine>) <content> ".
  std::string Format() const override;
  void ToJSON(json::Writer& w) const;
  // The message in a decoded JSON body; a member of the wrong kind is an error.
  static errors::Result<Message> FromJSON(const nlohmann::json& v);
  // The message in a JSON body: FromJSON of the decoded text, with the decoder's error for a
  // text that is not JSON.
  static errors::Result<Message> Parse(std::string_view text);
};

}  // namespace kivoCloud::centralLogging
