#include "registry/response/response.h"

#include "klog/klog.h"
#include "platform/fmt/fmt.h"

namespace response {

const errors::Error ErrMissingRequiredArgument = errors::New("missing required argument");
const errors::Error ErrFailedToParseJson = errors::New("failed to parse json");

namespace {

void Write(http::ResponseWriter& w, const Response& r) { (void)w.Write(json::Marshal(r)); }

}  // namespace

void Success(http::ResponseWriter& w, json::Any body) {
  Write(w, Response{std::string(kStatusOK), "", std::move(body)});
}

void ClientRequestError(http::ResponseWriter& w, int code, std::string_view message) {
  w.WriteHeader(code);
  Write(w, Response{std::string(kStatusFail), std::string(message), {}});
}

void InternalError(http::ResponseWriter& w, const errors::Error& err) {
  if (err) klog::Error(err.Message());
  ClientRequestError(w, 500, "Internal server error");
}

void InsufficientStorage(http::ResponseWriter& w, std::string_view message) {
  klog::Error(std::string(message));
  ClientRequestError(w, 507, "insufficient storage free space");
}

std::string MsgMissingRequiredArgument(std::string_view name) {
  return fmt::Sprintf("%s: %s", ErrMissingRequiredArgument, name);
}

std::string MsgFailedToParseJson(const errors::Error& err) {
  return fmt::Sprintf("%s: %s", ErrFailedToParseJson, err);
}

}  // namespace response
