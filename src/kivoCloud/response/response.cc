/*
 * These are thin wrappers that write the authentication handlers' JSON answers through the
 * registry's WriteResponse<true>, the same form as Response.
 */
#include "kivoCloud/response/response.h"

#include "klog/klog.h"

namespace kivoCloud::response {

void Success(http::ResponseWriter& w, json::Any body) {
  ::response::WriteResponse<true>(w, 0, ::response::kStatusOK, "", std::move(body));
}

void ClientRequestError(http::ResponseWriter& w, int code, std::string_view message) {
  ::response::WriteResponse<true>(w, code, ::response::kStatusFail, message, {});
}

void InternalError(http::ResponseWriter& w, const errors::Error& err) {
  // A null err is not logged, but the client still gets 500. The message is fixed, so err's text
  // goes only to the log.
  if (err) klog::Error(err.Message());
  ClientRequestError(w, 500, "Internal server error");
}

std::string MsgMissingRequiredArgument(std::string_view name) {
  return ::response::MsgMissingRequiredArgument(name);
}

std::string MsgFailedToParseJson(const errors::Error& err) {
  return ::response::MsgFailedToParseJson(err);
}

}  // namespace kivoCloud::response
