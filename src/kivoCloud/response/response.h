// The JSON answer of the authentication and permission handlers: like the registry's answer,
// but "body" is left out when empty.
#pragma once

#include <string>
#include <string_view>

#include "platform/errors/errors.h"
#include "platform/http/response_writer.h"
#include "platform/json/writer.h"
#include "registry/response/response.h"

namespace kivoCloud::response {

// The same error values as the registry's answers use.
using ::response::ErrFailedToParseJson;
using ::response::ErrMissingRequiredArgument;

using Response = ::response::BasicResponse<true>;

void Success(http::ResponseWriter& w, json::Any body);
void ClientRequestError(http::ResponseWriter& w, int code, std::string_view message);
void InternalError(http::ResponseWriter& w, const errors::Error& err = {});
std::string MsgMissingRequiredArgument(std::string_view name);
std::string MsgFailedToParseJson(const errors::Error& err);

}  // namespace kivoCloud::response
