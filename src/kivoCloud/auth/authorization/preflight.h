// The answer to a CORS preflight request of the administration routes.
#pragma once

#include <string>
#include <vector>

#include "platform/http/response_writer.h"

namespace kivoCloud::auth::authorization {

// A handler answering 200 with "Access-Control-Allow-Methods" listing "OPTIONS" and then
// methods, and the allowed and requested headers.
http::Handler Preflight(std::vector<std::string> methods);

}  // namespace kivoCloud::auth::authorization
