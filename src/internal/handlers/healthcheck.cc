/*
 * Answers the liveness and readiness probes from the flags of a shared Health, by status alone.
 */
#include "internal/handlers/healthcheck.h"

#include "platform/mux/mux.h"

namespace internal::handlers {
namespace {

void Probe(http::ResponseWriter& w, bool ok) {
  w.Header().Set("Cache-Control", "no-store, must-revalidate");
  // The status is the whole answer, since no body is written; no-store keeps a cache between
  // prober and process from replaying an earlier state.
  w.WriteHeader(ok ? 200 : 503);
}

}  // namespace

// The routes hold the Health, which outlives the router; the Healthcheck value need not.
void Healthcheck::RegisterRoutes(mux::Router& router) const {
  router
      .HandleFunc("/livez", [probe = *this](http::ResponseWriter& w,
                                            http::Request& r) { probe.HandleLivez(w, r); })
      .Methods({"GET", "HEAD"});
  router
      .HandleFunc("/readyz", [probe = *this](http::ResponseWriter& w,
                                             http::Request& r) { probe.HandleReadyz(w, r); })
      .Methods({"GET", "HEAD"});
}

void Healthcheck::HandleLivez(http::ResponseWriter& w, http::Request&) const {
  // The flag is read on every request, so a SetLivez or SetReadyz call shows on the next probe.
  Probe(w, health_.Livez());
}

void Healthcheck::HandleReadyz(http::ResponseWriter& w, http::Request&) const {
  Probe(w, health_.Readyz());
}

}  // namespace internal::handlers
