// HTTP status codes and their standard reason texts.
#pragma once

#include <string_view>

namespace http {

// Informational codes (1xx): per the HTTP standard, 100 tells a client that sent "Expect:
// 100-continue" to go on with its body, and 101 agrees to the protocol change the client asked
// for.
inline constexpr int StatusContinue = 100;
inline constexpr int StatusSwitchingProtocols = 101;
// Success codes (2xx); by the HTTP standard, a 204 answer carries no body, and neither does 304
// below.
inline constexpr int StatusOK = 200;
inline constexpr int StatusCreated = 201;
inline constexpr int StatusAccepted = 202;
inline constexpr int StatusNoContent = 204;
inline constexpr int StatusResetContent = 205;
inline constexpr int StatusPartialContent = 206;
// Redirection codes (3xx); by the HTTP standard, 307 and 308 require the client to repeat the same
// method and body at the new location, while 303 tells it to fetch the result with GET.
inline constexpr int StatusMultipleChoices = 300;
inline constexpr int StatusMovedPermanently = 301;
inline constexpr int StatusFound = 302;
inline constexpr int StatusSeeOther = 303;
inline constexpr int StatusNotModified = 304;
inline constexpr int StatusTemporaryRedirect = 307;
inline constexpr int StatusPermanentRedirect = 308;
// Client error codes (4xx): the request itself was refused, so repeating it unchanged gets the
// same answer.
inline constexpr int StatusBadRequest = 400;
inline constexpr int StatusUnauthorized = 401;
inline constexpr int StatusPaymentRequired = 402;
inline constexpr int StatusForbidden = 403;
inline constexpr int StatusNotFound = 404;
inline constexpr int StatusMethodNotAllowed = 405;
inline constexpr int StatusNotAcceptable = 406;
inline constexpr int StatusRequestTimeout = 408;
inline constexpr int StatusConflict = 409;
inline constexpr int StatusGone = 410;
inline constexpr int StatusLengthRequired = 411;
inline constexpr int StatusPreconditionFailed = 412;
inline constexpr int StatusRequestEntityTooLarge = 413;
inline constexpr int StatusRequestURITooLong = 414;
inline constexpr int StatusUnsupportedMediaType = 415;
inline constexpr int StatusRequestedRangeNotSatisfiable = 416;
inline constexpr int StatusExpectationFailed = 417;
inline constexpr int StatusUnprocessableEntity = 422;
inline constexpr int StatusLocked = 423;
inline constexpr int StatusTooManyRequests = 429;
inline constexpr int StatusRequestHeaderFieldsTooLarge = 431;
// Server error codes (5xx): the request may have been fine, but the server could not complete it.
inline constexpr int StatusInternalServerError = 500;
inline constexpr int StatusNotImplemented = 501;
inline constexpr int StatusBadGateway = 502;
inline constexpr int StatusServiceUnavailable = 503;
inline constexpr int StatusGatewayTimeout = 504;
inline constexpr int StatusHTTPVersionNotSupported = 505;
inline constexpr int StatusInsufficientStorage = 507;

// StatusText returns the reason text of code ("Not Found"), or "" for an unknown code.
std::string_view StatusText(int code);

}  // namespace http
