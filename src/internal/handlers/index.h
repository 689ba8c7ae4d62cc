// The index page at "/".
#pragma once

#include "platform/http/request.h"
#include "platform/http/response_writer.h"

namespace internal::handlers {

// Answers with a fixed HTML page that lists the main routes and their methods.
void Index(http::ResponseWriter& w, http::Request& r);

}  // namespace internal::handlers
