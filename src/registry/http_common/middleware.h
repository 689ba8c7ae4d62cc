// The middleware around the service's handlers: recovery, authentication and authorization
// hooks, the access log, CORS and the JSON content type. Each takes the next handler and
// returns the handler that runs in front of it.
#pragma once

#include "platform/http/response_writer.h"

namespace http_common {

// Runs next; an exception that escapes it is logged with the stack and answered with the
// internal-error body (appended when the handler had already sent its status).
http::Handler RecoverHandler(http::Handler next);
// Authenticates the caller before next runs (OPTIONS passes untouched).
http::Handler AuthHandler(http::Handler next);
// Checks the caller's permission for the matched route before next runs (OPTIONS passes).
http::Handler AuthorizationHandler(http::Handler next);
// Hands "<remote> <method> <url>" to the process-wide plain logger, then runs next.
http::Handler Log(http::Handler next);
// Adds "Access-Control-Allow-Origin: *" (added, not replacing), then runs next.
http::Handler CorsHandler(http::Handler next);
// Sets "Content-Type: application/json", then runs next.
http::Handler JsonHeader(http::Handler next);

}  // namespace http_common
