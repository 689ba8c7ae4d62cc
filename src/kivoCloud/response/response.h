// The JSON answer of the authentication and permission handlers: like the registry's answer,
// but "body" is left out when empty.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/errors/errors.h"
#include "platform/http/body_limit.h"
#include "platform/http/request.h"
#include "platform/http/response_writer.h"
#include "platform/json/decode.h"
#include "platform/json/writer.h"
#include "registry/response/response.h"

namespace kivoCloud::response {

// The same error values as the registry's answers use.
using ::response::ErrFailedToParseJson;
using ::response::ErrMissingRequiredArgument;
using ::response::kMaxJSONBody;

using Response = ::response::BasicResponse<true>;

void Success(http::ResponseWriter& w, json::Any body);
void ClientRequestError(http::ResponseWriter& w, int code, std::string_view message);
void InternalError(http::ResponseWriter& w, const errors::Error& err = {});
std::string MsgMissingRequiredArgument(std::string_view name);
std::string MsgFailedToParseJson(const errors::Error& err);

// Reads the JSON body of r (at most kMaxJSONBody bytes) into a T (T::FromJSON(doc)); when that
// fails, answers 400 (413 for a body over the limit) with the parse message and returns nullopt.
template <typename T>
std::optional<T> DecodeJSONBody(http::ResponseWriter& w, http::Request& r) {
  auto body = http::ReadAllLimited(r, kMaxJSONBody);
  auto doc = body ? json::Decode(*body) : std::unexpected(body.error());
  auto value = doc ? T::FromJSON(*doc) : std::unexpected(doc.error());
  if (!value) {
    ClientRequestError(w, http::BodyErrorStatus(value.error()),
                       MsgFailedToParseJson(value.error()));
    return std::nullopt;
  }
  return *value;
}

}  // namespace kivoCloud::response
