/*
 * Connects the admin scrub routes to the scrubber that the Scrub object owns. The POST route
 * starts a pass and the GET route reads its state.
 */
#include "registry/handlers/scrub.h"

#include "registry/response/response.h"

namespace handlers {

// Both methods share one path and the route name "scrub", so that grant allows starting a pass as
// well as reading its status.
void Scrub::RegisterRoutes(mux::Router& router) {
  router
      .HandleFunc("/v1/api/scrub",
                  [this](http::ResponseWriter& w, http::Request& r) { HandleStart(w, r); })
      .Methods("POST")
      .Name(kRouteScrub);
  router
      .HandleFunc("/v1/api/scrub",
                  [this](http::ResponseWriter& w, http::Request& r) { HandleStatus(w, r); })
      .Methods("GET")
      .Name(kRouteScrub);
}

void Scrub::HandleStart(http::ResponseWriter& w, http::Request&) {
  // A refusal from Start is answered 409 with its message, and no pass begins.
  if (errors::Error err = scrubber->Start()) {
    response::ClientRequestError(w, http::StatusConflict, err.Message());
    return;
  }
  // 202 is sent first. The body then carries the status of the pass just started.
  w.WriteHeader(http::StatusAccepted);
  response::Success(w, scrubber->Status());
}

void Scrub::HandleStatus(http::ResponseWriter& w, http::Request&) {
  response::Success(w, scrubber->Status());
}

}  // namespace handlers
