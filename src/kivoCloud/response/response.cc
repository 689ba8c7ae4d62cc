#include "kivoCloud/response/response.h"

#include "klog/klog.h"
#include "registry/response/response.h"

namespace kivoCloud::response {

// The texts are the registry's; the errors are the same values.
const errors::Error ErrMissingRequiredArgument = ::response::ErrMissingRequiredArgument;
const errors::Error ErrFailedToParseJson = ::response::ErrFailedToParseJson;

namespace {

void Write(http::ResponseWriter& w, const Response& r) { (void)w.Write(json::Marshal(r)); }

}  // namespace

void Success(http::ResponseWriter& w, json::Any body) {
  Write(w, Response{std::string(::response::kStatusOK), "", std::move(body)});
}

void ClientRequestError(http::ResponseWriter& w, int code, std::string_view message) {
  w.WriteHeader(code);
  Write(w, Response{std::string(::response::kStatusFail), std::string(message), {}});
}

void InternalError(http::ResponseWriter& w, const errors::Error& err) {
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
