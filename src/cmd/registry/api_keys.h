// What enable-api-keys adds to an authenticating service: sessions in "sessions", the key
// exchange in "tap" and API keys in "api_keys" under the base path, the session authenticator,
// the exchange routes on the public branch, the key routes on the restricted branch, and the two
// cleaners, which stop when this object goes.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cmd/registry/options.h"
#include "kivoCloud/api/api_keys.h"
#include "kivoCloud/tap/api.h"
#include "platform/errors/errors.h"

namespace cmd::registry {

class ApiKeys {
 public:
  // Opens the three stores (a store that cannot be made is the error), registers the session
  // authenticator and starts the cleaners.
  static errors::Result<std::unique_ptr<ApiKeys>> New(const Options& opts,
                                                      const std::string& base_path);
  ~ApiKeys();

  // "/tap/v1/hand" and "/tap/v1/shake" on the public branch.
  void MountPublic(mux::Router& public_branch);
  // "/v1/apikey" on the restricted branch itself.
  void MountRestricted(mux::Router& restricted);

 private:
  ApiKeys() = default;
  // Runs clean every interval until this object goes; the first run is one interval from now.
  // A zero or negative interval runs nothing.
  void StartCleaner(std::chrono::nanoseconds interval, std::string name,
                    std::function<errors::Error()> clean, std::string error_text);

  std::unique_ptr<kivoCloud::tap::APIV1> tap_api_;
  std::unique_ptr<kivoCloud::api::apiKeyV1> key_api_;
  std::mutex mu_;
  std::condition_variable_any wake_;
  std::vector<std::jthread> cleaners_;
};

}  // namespace cmd::registry
