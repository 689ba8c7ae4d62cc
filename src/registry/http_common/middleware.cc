#include "registry/http_common/middleware.h"

#include <exception>

#include "kivoCloud/utils/crash.h"
#include "klog/klog.h"
#include "klog/stacks.h"
#include "platform/http/abort.h"
#include "platform/http/request.h"
#include "registry/response/response.h"
#include "registry/utils/plain_logger.h"

namespace http_common {

http::Handler RecoverHandler(http::Handler next) {
  return [next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    std::string what;
    try {
      next(w, r);
      return;
    } catch (const http::AbortHandler&) {
      return;  // the handler gave up on the response on purpose
    } catch (...) {
      what = kivoCloud::utils::CurrentExceptionText();
    }
    klog::Error("Recovered in f: " + what);
    klog::Error("Stack trace: " + klog::Stack());
    response::InternalError(w);
  };
}

// Authentication and authorization are filled in when the service's authenticators exist;
// until then every caller passes.
http::Handler AuthHandler(http::Handler next) { return next; }
http::Handler AuthorizationHandler(http::Handler next) { return next; }

http::Handler Log(http::Handler next) {
  return [next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    utils::PlainLogger().Printf("%s %s %s", r.RemoteAddr, r.Method, r.RequestURI);
    next(w, r);
  };
}

http::Handler CorsHandler(http::Handler next) {
  return [next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    w.Header().Add("Access-Control-Allow-Origin", "*");
    next(w, r);
  };
}

http::Handler JsonHeader(http::Handler next) {
  return [next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    w.Header().Set("Content-Type", "application/json");
    next(w, r);
  };
}

}  // namespace http_common
