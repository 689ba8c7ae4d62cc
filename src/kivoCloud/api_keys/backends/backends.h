// Where API keys are kept: ApiKeyBackend, and the file store (a versioned record per key id).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kivoCloud/api_keys/types/types.h"
#include "platform/errors/errors.h"
#include "platform/versioned/store.h"

namespace kivoCloud::api_keys::backends {

class ApiKeyBackend {
 public:
  virtual ~ApiKeyBackend() = default;
  virtual errors::Error DeleteAPIKey(const std::string& id) = 0;
  virtual errors::Result<std::optional<types::APIKey>> GetAPIKey(const std::string& id) = 0;
  virtual errors::Error SetAPIKey(const types::APIKey& key) = 0;
  // Every stored key, in directory order; keys that cannot be read are logged and left out.
  virtual errors::Result<std::vector<types::APIKey>> StreamAPIKeys() = 0;
  virtual errors::Error UpdateAPIKey(const types::APIKey& key) = 0;
};

class FileBackend : public ApiKeyBackend {
 public:
  // Makes basePath when missing; fails with "NewFileBackend: could not create base path %s.
  // error: %s".
  static errors::Result<std::shared_ptr<FileBackend>> New(const std::string& basePath);

  errors::Error DeleteAPIKey(const std::string& id) override;
  errors::Result<std::optional<types::APIKey>> GetAPIKey(const std::string& id) override;
  errors::Error SetAPIKey(const types::APIKey& key) override;
  errors::Result<std::vector<types::APIKey>> StreamAPIKeys() override;
  errors::Error UpdateAPIKey(const types::APIKey& key) override;

 private:
  explicit FileBackend(const std::string& basePath);
  std::string basePath;
  versioned::Store store;
};

}  // namespace kivoCloud::api_keys::backends
