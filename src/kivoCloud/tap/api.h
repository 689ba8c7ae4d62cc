// APIV1: the two unauthenticated routes of the key exchange, "tap_hand" and "tap_shake".
#pragma once

#include <memory>
#include <string>

#include "kivoCloud/tap/manager.h"
#include "platform/mux/mux.h"

namespace kivoCloud::tap {

// Whether id may name a key: non-empty letters, digits and "-".
bool ValidKeyId(std::string_view id);

class APIV1 {
 public:
  explicit APIV1(std::shared_ptr<Manager> manager) : manager(std::move(manager)) {}

  // POST /v1/hand and /v1/shake on router (the "/tap" subrouter of the public branch).
  void RegisterRoutes(mux::Router& router);

  void HandleHand(http::ResponseWriter& w, http::Request& r);
  void HandleShake(http::ResponseWriter& w, http::Request& r);

 private:
  std::shared_ptr<Manager> manager;
  std::string version = "v1";
};

}  // namespace kivoCloud::tap
