#include "registry/log_server/view.h"

namespace log_server {

// The stream's address is the page's path without its last element "streamer", with the page's
// query: "/log/streamer?service=x" reads "/log?service=x", and behind a prefix
// "/pre/catalog/log/streamer" reads "/pre/catalog/log". Only the path is looked at, so that a
// host or prefix holding "log" does not cut the address short.
const std::string_view kViewPage = R"html(<!DOCTYPE html>
<html>
<head>
<meta charset="utf-8">
<title>Log stream</title>
<style>
body { background-color: black; color: white; font-family: monospace; }
p { margin: 0; white-space: pre-wrap; }
</style>
</head>
<body>
<script>
var path = window.location.pathname;
var url = window.location.origin + path.substring(0, path.lastIndexOf("/streamer")) +
    window.location.search;
var source = new EventSource(url);
source.onmessage = function (event) {
  var p = document.createElement("p");
  p.textContent = event.data;
  document.body.appendChild(p);
  var shown = document.getElementsByTagName("p");
  if (shown.length < 100) {
    window.scrollTo(0, document.body.scrollHeight);
  } else {
    document.body.removeChild(shown[0]);
  }
};
</script>
</body>
</html>
)html";

}  // namespace log_server
