/*
 * Builds the CORS preflight handlers of the administration routes.
 */
#include "kivoCloud/auth/authorization/preflight.h"

#include "platform/http/status.h"
#include "platform/strings/strings.h"

namespace kivoCloud::auth::authorization {

http::Handler Preflight(std::vector<std::string> methods) {
  // "OPTIONS" leads the list: {"GET", "POST"} becomes "OPTIONS, GET, POST", joined once when the
  // handler is made.
  methods.insert(methods.begin(), "OPTIONS");
  return [allowed = strings::Join(methods, ", ")](http::ResponseWriter& w, http::Request&) {
    w.Header().Set("Access-Control-Allow-Methods", allowed);
    w.Header().Set("Access-Control-Allow-Headers",
                   "Origin, X-Requested-With, Content-Type, Accept, Authorization");
    w.Header().Set("Access-Control-Request-Headers", "origin, content-type");
    w.WriteHeader(http::StatusOK);
  };
}

}  // namespace kivoCloud::auth::authorization
