/*
 * Builds the middleware chain. Each function takes the next handler and returns a lambda that does
 * its step and then calls next, or answers and stops. Recovery turns escaping exceptions into a
 * logged internal error. Authentication stores the user in the request context, and authorization
 * asks group::Check about the request and explains a missing permission. The remaining wrappers
 * log the request or set headers.
 */
#include "registry/http_common/middleware.h"

#include <exception>

#include "kivoCloud/auth/authentication/authenticator/authenticator.h"
#include "kivoCloud/auth/authorization/group/permission.h"
#include "kivoCloud/auth/user.h"
#include "kivoCloud/utils/crash.h"
#include "klog/klog.h"
#include "klog/stacks.h"
#include "platform/crypto/bcrypt.h"
#include "platform/fmt/fmt.h"
#include "platform/http/abort.h"
#include "platform/http/request.h"
#include "platform/http/status.h"
#include "platform/mux/mux.h"
#include "registry/response/response.h"
#include "registry/utils/plain_logger.h"

namespace http_common {

namespace authenticator = kivoCloud::auth::authentication::authenticator;
namespace group = kivoCloud::auth::authorization::group;

// next is moved into the closure, so each returned handler owns its copy of the rest of the chain.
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
    // Logging and the error answer run after the try block, outside any catch.
    klog::Error("Recovered in f: " + what);
    klog::Error("Stack trace: " + klog::Stack());
    response::InternalError(w);
  };
}

http::Handler AuthHandler(http::Handler next) {
  return [next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    // OPTIONS requests skip authentication, so next sees no user in their context.
    if (r.Method == "OPTIONS") return next(w, r);
    authenticator::Result result = authenticator::GetInstance().Authenticate(r, {});
    // Every failure that carries an error is logged, the busy case below included.
    if (result.Err) klog::Error("Unauthenticated request: " + result.Err.Message());
    // The password check had no room: the credentials were not looked at.
    if (!result.Ok && errors::Is(result.Err, crypto::bcrypt::ErrBusy)) {
      response::ClientRequestError(w, http::StatusServiceUnavailable, "Service Unavailable");
      return;
    }
    if (!result.Ok) {
      response::ClientRequestError(w, http::StatusUnauthorized, "Authentication Required");
      return;
    }
    // The request context is replaced by one carrying the authenticated user, moved out of the
    // result, before next runs.
    r.SetContext(kivoCloud::auth::ContextWithUser(r.Context(), std::move(*result.User)));
    next(w, r);
  };
}

http::Handler AuthorizationHandler(http::Handler next) {
  return [next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    if (r.Method == "OPTIONS") return next(w, r);
    // An allowed request goes on to next. A denial that names no missing permission gets a bare
    // 403.
    group::CheckResult check = group::Check(r);
    if (check.Allowed) return next(w, r);
    if (!check.Missing) {
      response::ClientRequestError(w, http::StatusForbidden, "Forbidden");
      return;
    }
    const group::Permission& missing = *check.Missing;
    std::string path_template;
    // When the route's path template cannot be read, the failure is logged and the 403 message
    // names an empty path.
    if (auto tpl = missing.Route->GetPathTemplate()) {
      path_template = *tpl;
    } else {
      klog::Errorf("failed to get route path template: %s", tpl.error());
    }
    response::ClientRequestError(
        w, http::StatusForbidden,
        fmt::Sprintf("user doesnt have required permission %q to access %q %q", missing.Name,
                     missing.Method, path_template));
  };
}

http::Handler Log(http::Handler next) {
  return [next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    // The line is written before next runs, so it never holds the response status.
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
    // Set replaces any earlier Content-Type, and a handler further in can still set another before
    // the header goes out.
    w.Header().Set("Content-Type", "application/json");
    next(w, r);
  };
}

}  // namespace http_common
