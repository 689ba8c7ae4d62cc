// Registry: the template routes under "/registry" — service status and capacity, listings,
// descriptions, the push check and upload, pull, deletion, revert and architecture change.
// RegistryV2 adds the version 2 listing, and Download serves stored files under "/download".
// The handler objects hold no request state; every method may run on many threads at once.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/http/http.h"
#include "registry/handlers/resource_filter.h"
#include "registry/registry_logic/records.h"
#include "registry/registry_logic/registry_logic.h"

namespace mux {
class Router;
}

namespace handlers {

// Route names, the names that permission groups grant.
inline constexpr const char* kRouteApiVersion = "api_version";
inline constexpr const char* kRouteGetDiskInfo = "get_disk_info";
inline constexpr const char* kRouteListVms = "list_vms";
inline constexpr const char* kRouteVmInfo = "vm_info";
inline constexpr const char* kRoutePushVm = "push_vm";
inline constexpr const char* kRoutePullVm = "pull_vm";
inline constexpr const char* kRouteDeleteVm = "delete_vm";
inline constexpr const char* kRouteRevert = "revert";
inline constexpr const char* kRouteChangeVmArch = "change_vm_arch";

class Registry {
 public:
  // logic is the template store; version is the program's version text; resource_management
  // is null when it is off.
  Registry(std::shared_ptr<registry_logic::RegistryLogic> logic, std::string version,
           std::shared_ptr<ResourceFilter> resource_management);

  // Mounts every route of this object on the "/registry" sub-router.
  void RegisterRoutes(mux::Router& router);

  void HandleStatus(http::ResponseWriter& w, http::Request& r);
  void HandleGetApiVersion(http::ResponseWriter& w, http::Request& r);
  void HandleDiskInfo(http::ResponseWriter& w, http::Request& r);
  // The version 1 listing, or one template when the URL has a query.
  void HandleGetRegistryVM(http::ResponseWriter& w, http::Request& r);
  // The description of the template named by "id".
  void HandleGetVmInfo(http::ResponseWriter& w, http::Request& r);
  // The configuration of one version.
  void HandleVMInfo(http::ResponseWriter& w, http::Request& r);
  // GET /registry/vm/digests: {name: "sha256:HEX"} of the selected version's files.
  void HandleVMDigests(http::ResponseWriter& w, http::Request& r);
  // GET /registry/vm/files: the selected version's files with kind, size, digest and download
  // path.
  void HandleVMFiles(http::ResponseWriter& w, http::Request& r);

  // The push check: which of the named image and state files the stores hold.
  void HandleHeadPushVm(http::ResponseWriter& w, http::Request& r);
  // The push upload: streams the multipart body into a new version.
  void HandlePushMulti(http::ResponseWriter& w, http::Request& r);

  void HandlePullVm(http::ResponseWriter& w, http::Request& r);
  void HandleDelete(http::ResponseWriter& w, http::Request& r);
  void HandleRevert(http::ResponseWriter& w, http::Request& r);
  void HandleArchChange(http::ResponseWriter& w, http::Request& r);

 private:
  friend class RegistryV2;

  // A template id and the number of the version a request selects.
  struct VersionQuery {
    std::string id;
    int64_t number;
  };

  void handleList(http::ResponseWriter& w, http::Request& r);
  // The version that the query's "id", "tag_name" or "tag" and "version" select, once the
  // template permission "get_config" is granted; answers 400, 403, 404 or 500 and returns
  // nullopt otherwise.
  std::optional<VersionQuery> versionQuery(http::ResponseWriter& w, http::Request& r);
  void handleDeleteSingleTemplate(http::ResponseWriter& w, http::Request& r, const std::string& id);
  // The template's record; answers 404 or 500 and returns null when there is none.
  std::shared_ptr<const registry_logic::VM> lookUpVm(http::ResponseWriter& w, http::Request& r,
                                                     const std::string& id);
  // Asks the resource filter, when one is on, whether the request may use the template with
  // permission; answers 500 or 403 and returns false when it may not.
  bool allowed(http::ResponseWriter& w, http::Request& r, const std::string& id,
               const std::string& permission);

  std::shared_ptr<registry_logic::RegistryLogic> logic;
  std::string version;
  std::shared_ptr<ResourceFilter> resourceManagement;
};

class RegistryV2 {
 public:
  RegistryV2(std::shared_ptr<Registry> registry,
             std::shared_ptr<ResourceFilter> resource_management);

  // Mounts the version 2 listing on the "/registry" sub-router.
  void RegisterRoutes(mux::Router& router);

  // The version 2 listing, or one template when the query has a non-empty "id".
  void HandleGetRegistryVmV2(http::ResponseWriter& w, http::Request& r);

 private:
  void handleListV2(http::ResponseWriter& w, http::Request& r);

  std::shared_ptr<Registry> registry;
  std::shared_ptr<ResourceFilter> resourceManagement;
};

// Download streams stored files with byte ranges.
class Download {
 public:
  explicit Download(std::shared_ptr<registry_logic::RegistryLogic> logic)
      : logic(std::move(logic)) {}

  // Mounts the download route on the "/download" sub-router.
  void RegisterRoutes(mux::Router& router);

  void HandleDownload(http::ResponseWriter& w, http::Request& r);

 private:
  std::shared_ptr<registry_logic::RegistryLogic> logic;
};

}  // namespace handlers
