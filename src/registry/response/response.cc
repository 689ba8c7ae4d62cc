/*
 * Writes the standard answers: success, client failures with a code and message, and 500 or 507
 * answers that log the real text and send the client a fixed message.
 */
#include "registry/response/response.h"

#include "klog/klog.h"
#include "platform/fmt/fmt.h"

namespace response {

const errors::Error ErrMissingRequiredArgument = errors::New("missing required argument");
const errors::Error ErrFailedToParseJson = errors::New("failed to parse json");

void Success(http::ResponseWriter& w, json::Any body) {
  // The null body is marshalled once, in a function-local static initialized on first use, and is
  // written without setting a status.
  if (body.IsNull()) {
    // The answer of every write that returns nothing (each posted log line among them): the
    // same text every time, encoded once.
    static const std::string kNullBody = json::Marshal(Response{std::string(kStatusOK), "", {}});
    (void)w.Write(kNullBody);
    return;
  }
  WriteResponse<false>(w, 0, kStatusOK, "", std::move(body));
}

void ClientRequestError(http::ResponseWriter& w, int code, std::string_view message) {
  WriteResponse<false>(w, code, kStatusFail, message, {});
}

void InternalError(http::ResponseWriter& w, const errors::Error& err, std::source_location where) {
  // An empty error logs nothing but still answers 500.
  if (err) klog::ErrorAt(where, err.Message());
  ClientRequestError(w, 500, "Internal server error");
}

void InsufficientStorage(http::ResponseWriter& w, std::string_view message) {
  klog::Error(std::string(message));
  ClientRequestError(w, 507, "insufficient storage free space");
}

std::string MsgMissingRequiredArgument(std::string_view name) {
  // For example, the name "id" gives "missing required argument: id".
  return fmt::Sprintf("%s: %s", ErrMissingRequiredArgument, name);
}

std::string MsgFailedToParseJson(const errors::Error& err) {
  return fmt::Sprintf("%s: %s", ErrFailedToParseJson, err);
}

}  // namespace response
