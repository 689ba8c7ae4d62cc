/*
 * Writes one constant HTML page for the index route: the same bytes on every request, with no
 * request data used.
 */
#include "internal/handlers/index.h"

#include <string_view>

namespace internal::handlers {
namespace {

constexpr std::string_view kIndexPage = R"(<!DOCTYPE html>
<html>
<head>
<meta charset="utf-8">
<title>Title</title>
<h1>Welcome To Kivo Registry</h1>
<h2>routes:</h2>
<p><b>/registry/vm</b><br>accept methods: GET, POST, DELETE</p>
<p><b>/registry/vm/head</b><br>accept methods: GET</p>
<p><b>/registry/pull</b><br>accept methods: GET</p>
<p><b>/download</b><br>accept methods: GET</p>
<p><b>/registry/revert</b><br>accept methods: DELETE</p>
<p><b>/registry/v2/vm</b><br>accept methods: GET</p>
</head>
<body>
</body>
</html>
)";

}  // namespace

void Index(http::ResponseWriter& w, http::Request&) {
  // Only Content-Type is set and no status is written explicitly before the body.
  w.Header().Set("Content-Type", "text/html");
  (void)w.Write(kIndexPage);
}

}  // namespace internal::handlers
