// The JSON answer of the authentication and permission handlers: like the registry's answer,
// but "body" is left out when empty.
#pragma once

#include <string>
#include <string_view>

#include "platform/errors/errors.h"
#include "platform/http/response_writer.h"
#include "platform/json/writer.h"

namespace kivoCloud::response {

extern const errors::Error ErrMissingRequiredArgument;  // "missing required argument"
extern const errors::Error ErrFailedToParseJson;        // "failed to parse json"

struct Response {
  std::string Status;
  std::string Message;
  json::Any Body;

  const std::string& GetStatus() const { return Status; }
  const std::string& GetMessage() const { return Message; }
  const json::Any& GetBody() const { return Body; }
  void ToJSON(json::Writer& w) const {
    w.Object().Field("status", Status).Field("message", Message).FieldOmitEmpty("body", Body);
  }
};

void Success(http::ResponseWriter& w, json::Any body);
void ClientRequestError(http::ResponseWriter& w, int code, std::string_view message);
void InternalError(http::ResponseWriter& w, const errors::Error& err = {});
std::string MsgMissingRequiredArgument(std::string_view name);
std::string MsgFailedToParseJson(const errors::Error& err);

}  // namespace kivoCloud::response
