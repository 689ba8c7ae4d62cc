// PerformUntilDone runs a libcurl transfer so that the end of a context stops it at once (by
// itself, libcurl looks at a cancelled transfer only in its progress callback, which it calls
// once a second while nothing arrives), and so that a transfer on a fiber parks it while it
// waits for its sockets instead of holding its thread.
#pragma once

#include <curl/curl.h>

#include "platform/context/context.h"

namespace http {

// Runs the transfer of h on multi to its end, or until ctx ends (CURLE_ABORTED_BY_CALLBACK).
// multi keeps the connections that h does not share otherwise; h is not on it before or after.
CURLcode PerformUntilDone(CURL* h, CURLM* multi, const context::Context& ctx);

}  // namespace http
