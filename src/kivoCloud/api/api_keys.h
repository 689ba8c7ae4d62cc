// apiKeyV1: the "/v1/apikey" routes that create, update, list and delete API keys.
#pragma once

#include <memory>
#include <string>

#include "kivoCloud/api_keys/manager.h"
#include "platform/mux/mux.h"

namespace kivoCloud::api {

class apiKeyV1 {
 public:
  explicit apiKeyV1(std::shared_ptr<api_keys::ApiKeyManager> manager)
      : manager(std::move(manager)) {}

  // The routes on router (the restricted branch): "create_api_key", "update_api_key",
  // "get_api_key", "delete_api_key", and the preflight.
  void RegisterRoutes(mux::Router& router);

  void handleCreateAPIKey(http::ResponseWriter& w, http::Request& r);
  void handleUpdateAPIKey(http::ResponseWriter& w, http::Request& r);
  void handleGetAPIKey(http::ResponseWriter& w, http::Request& r);
  void handleDeleteAPIKey(http::ResponseWriter& w, http::Request& r);

 private:
  std::shared_ptr<api_keys::ApiKeyManager> manager;
  std::string version = "v1";
};

}  // namespace kivoCloud::api
