// HTTP dates ("Mon, 02 Jan 2006 15:04:05 GMT"): the form Last-Modified is written in, and the
// three forms a client may send in If-Modified-Since, If-Unmodified-Since and If-Range.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "platform/errors/errors.h"

namespace http {

using Time = std::chrono::system_clock::time_point;

// The IMF-fixdate of t in UTC, to the second.
std::string FormatTime(Time t);

// Parses an IMF-fixdate, an RFC 850 date ("Monday, 02-Jan-06 15:04:05 GMT") or an ANSI C
// asctime date ("Mon Jan  2 15:04:05 2006"), all in UTC.
errors::Result<Time> ParseTime(std::string_view text);

}  // namespace http
