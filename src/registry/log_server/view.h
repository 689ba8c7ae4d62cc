// The HTML page of the live log viewer.
#pragma once

#include <string_view>

namespace log_server {

// White text on black; the script opens the event stream of GET "/log" with the page's own
// query and appends each event's data as a paragraph, keeping about the last 100.
extern const std::string_view kViewPage;

}  // namespace log_server
