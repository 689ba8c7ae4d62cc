// The JSON body of every answer of the registry API, the file server and the log server:
// {"status", "message", "body"}, where "body" is always written (null when empty).
#pragma once

#include <cstddef>
#include <source_location>
#include <string>
#include <string_view>

#include "platform/errors/errors.h"
#include "platform/http/response_writer.h"
#include "platform/json/writer.h"

namespace response {

inline constexpr std::string_view kStatusOK = "OK";
inline constexpr std::string_view kStatusFail = "FAIL";
// The largest JSON request body a route reads whole (the log routes take more, for batches).
inline constexpr size_t kMaxJSONBody = 1 << 20;

extern const errors::Error ErrMissingRequiredArgument;  // "missing required argument"
extern const errors::Error ErrFailedToParseJson;        // "failed to parse json"

// The answer record; kOmitEmptyBody leaves "body" out when it is empty (the variant of the
// authentication and permission handlers).
template <bool kOmitEmptyBody>
struct BasicResponse {
  std::string Status;
  std::string Message;
  json::Any Body;

  const std::string& GetStatus() const { return Status; }
  const std::string& GetMessage() const { return Message; }
  const json::Any& GetBody() const { return Body; }
  void ToJSON(json::Writer& w) const {
    auto object = w.Object();
    object.Field("status", Status).Field("message", Message);
    if constexpr (kOmitEmptyBody) {
      object.FieldOmitEmpty("body", Body);
    } else {
      object.Field("body", Body);
    }
  }
};

using Response = BasicResponse<false>;

// Writes code (unless 0, which keeps the status already chosen) and the answer.
template <bool kOmitEmptyBody>
void WriteResponse(http::ResponseWriter& w, int code, std::string_view status,
                   std::string_view message, json::Any body) {
  if (code != 0) w.WriteHeader(code);
  BasicResponse<kOmitEmptyBody> r{std::string(status), std::string(message), std::move(body)};
  (void)w.Write(json::Marshal(r));
}

// Success writes status "OK" with body, under the status already chosen (200 by default).
void Success(http::ResponseWriter& w, json::Any body);
// ClientRequestError writes code and a "FAIL" answer carrying message.
void ClientRequestError(http::ResponseWriter& w, int code, std::string_view message);
// InternalError logs err (when given) with the caller's source location and answers 500
// "Internal server error"; the error's text never reaches the client.
void InternalError(http::ResponseWriter& w, const errors::Error& err = {},
                   std::source_location where = std::source_location::current());
// InsufficientStorage logs message and answers 507 "insufficient storage free space".
void InsufficientStorage(http::ResponseWriter& w, std::string_view message);

// "missing required argument: <name>"
std::string MsgMissingRequiredArgument(std::string_view name);
// "failed to parse json: <error>"
std::string MsgFailedToParseJson(const errors::Error& err);

}  // namespace response
