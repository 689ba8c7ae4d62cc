// The HTTP types handlers are written against (Request, ResponseWriter, Handler, Header, URL,
// status codes) and the small answer helpers every handler uses.
#pragma once

#include <string_view>

#include "platform/http/header.h"
#include "platform/http/request.h"
#include "platform/http/response_writer.h"
#include "platform/http/status.h"
#include "platform/http/url.h"

namespace http {

// Error answers code with text and a newline as plain text ("text/plain; charset=utf-8",
// "X-Content-Type-Options: nosniff"); it removes a Content-Length set earlier.
void Error(ResponseWriter& w, std::string_view text, int code);
// NotFound answers 404 "404 page not found".
void NotFound(ResponseWriter& w, Request& r);

}  // namespace http
