// Scrub: the administration routes that start a scrub of the stores and report on it.
#pragma once

#include <memory>

#include "platform/http/http.h"
#include "platform/mux/mux.h"
#include "registry/registry_logic/registry_logic.h"
#include "registry/registry_logic/scrub.h"

namespace handlers {

inline constexpr const char* kRouteScrub = "scrub";

class Scrub {
 public:
  // Scrubs logic's stores reading at most bytes_per_second.
  Scrub(std::shared_ptr<registry_logic::RegistryLogic> logic, int64_t bytes_per_second)
      : logic(std::move(logic)),
        scrubber(std::make_unique<registry_logic::Scrubber>(*this->logic, bytes_per_second)) {}

  // Mounts POST and GET "/v1/api/scrub" on the "/admin" sub-router.
  void RegisterRoutes(mux::Router& router);

  // POST: starts a pass, 202 with its status; 409 while one runs.
  void HandleStart(http::ResponseWriter& w, http::Request& r);
  // GET: the current or last pass's progress and findings.
  void HandleStatus(http::ResponseWriter& w, http::Request& r);

 private:
  std::shared_ptr<registry_logic::RegistryLogic> logic;
  std::unique_ptr<registry_logic::Scrubber> scrubber;  // stopped before logic goes
};

}  // namespace handlers
