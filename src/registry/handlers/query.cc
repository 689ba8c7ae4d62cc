// The read-only routes of Registry and RegistryV2: status, capacity, listings, one template's
// description and one version's configuration.
#include <map>
#include <set>

#include "klog/klog.h"
#include "platform/fmt/fmt.h"
#include "registry/handlers/error_tables.h"
#include "registry/handlers/params.h"
#include "registry/handlers/records.h"
#include "registry/handlers/registry.h"
#include "registry/handlers/vm_config.h"
#include "registry/registry_logic/registry_logic.h"
#include "registry/response/response.h"

namespace handlers {

// resource_management may be null. allowed and both listings then skip every access check, as they
// do when the filter reports itself disabled.
Registry::Registry(std::shared_ptr<registry_logic::RegistryLogic> logic, std::string version,
                   std::shared_ptr<ResourceFilter> resource_management)
    : logic(std::move(logic)),
      version(std::move(version)),
      resourceManagement(std::move(resource_management)) {}

// True lets the request go on. False means the answer is already written: 500 when the access
// check itself failed, 403 when the filter denies this permission on this template id.
bool Registry::allowed(http::ResponseWriter& w, http::Request& r, const std::string& id,
                       const std::string& permission) {
  if (!resourceManagement || !resourceManagement->Enabled()) return true;
  auto ok = resourceManagement->HasAccessToTemplate(r.Context(), id, permission);
  if (!ok) {
    response::InternalError(w, fmt::Errorf("failed to check access to template: %w", ok.error()));
    return false;
  }
  if (!*ok) {
    response::ClientRequestError(w, http::StatusForbidden, AccessDeniedMessage(permission, id));
    return false;
  }
  return true;
}

// Null always means the answer is already written. A look-up error answers through kDescribeErrors
// (404, 400 or 500). A look-up that succeeds but finds no template answers 404 and returns that
// null pointer.
std::shared_ptr<const registry_logic::VM> Registry::lookUpVm(http::ResponseWriter& w,
                                                             http::Request& r,
                                                             const std::string& id) {
  auto vm = logic->GetVm(r.Context(), id);
  if (!vm) {
    kDescribeErrors.Write(w, vm.error(), fmt::Errorf("failed to get VM %q: %w", id, vm.error()));
    return nullptr;
  }
  if (!*vm) {
    response::ClientRequestError(w, http::StatusNotFound, fmt::Sprintf("VM %q not found", id));
  }
  return *vm;
}

void Registry::HandleStatus(http::ResponseWriter& w, http::Request&) {
  SetNoStore(w);
  response::Success(w, StatusResponse{"Running", version});
}

void Registry::HandleGetApiVersion(http::ResponseWriter& w, http::Request&) {
  SetNoStore(w);
  response::Success(w, std::map<std::string, std::string>{{"version", "v2"}});
}

// GetDiskInfo returns no error, so this route answers success with whatever capacity it reports.
void Registry::HandleDiskInfo(http::ResponseWriter& w, http::Request& r) {
  SetNoStore(w);
  storage::Capacity capacity = logic->GetDiskInfo(r.Context());
  response::Success(
      w, std::map<std::string, int64_t>{{"total", capacity.total}, {"free", capacity.free}});
}

// Any query string, even one without an id, goes to the single-template description, where a
// missing id answers 400. Only a request with no query at all lists every template.
void Registry::HandleGetRegistryVM(http::ResponseWriter& w, http::Request& r) {
  SetNoStore(w);
  if (!r.URL.RawQuery.empty()) return HandleGetVmInfo(w, r);
  handleList(w, r);
}

// Each entry of the list maps ids to names. With filtering on, all ids are gathered into a set and
// handed to FilterResources. An id is kept only if it is still in the set afterwards.
void Registry::handleList(http::ResponseWriter& w, http::Request& r) {
  klog::V(5).Info("staring handle list");
  auto list = logic->ListVms(r.Context());
  if (!list) {
    response::InternalError(w, fmt::Errorf("failed to list VMs: %w", list.error()));
    return;
  }
  // The list is copied by value, so the filtering below changes only this answer and not the list
  // ListVms returned.
  registry_logic::VMList answer = **list;
  if (resourceManagement && resourceManagement->Enabled()) {
    std::set<std::string> ids;
    for (const auto& entry : answer) {
      for (const auto& [id, name] : entry) ids.insert(id);
    }
    if (errors::Error err = resourceManagement->FilterResources(
            r.Context(), ids, kResourceTypeTemplate, kResourceIdTypeId, "list")) {
      response::InternalError(w, err);
      return;
    }
    registry_logic::VMList kept;
    for (const auto& entry : answer) {
      for (const auto& [id, name] : entry) {
        // Each kept pair becomes its own one-pair entry. An entry that held two templates, both
        // kept, comes out as two entries.
        if (ids.contains(id)) kept.push_back({{id, name}});
      }
    }
    answer = std::move(kept);
  }
  response::Success(w, answer);
  klog::V(5).Info("returned list vms successfuly");
}

void Registry::HandleGetVmInfo(http::ResponseWriter& w, http::Request& r) {
  SetNoStore(w);
  klog::V(5).Info("starting function handle get vm info");
  auto id = RequiredId(w, r);
  // The description needs the "list" permission, the same one the listings filter by.
  if (!id || !allowed(w, r, *id, "list")) return;
  auto vm = lookUpVm(w, r, *id);
  if (!vm) return;
  response::Success(w, vm);
  klog::V(5).Info("returned info for " + *id);
}

void Registry::HandleVMInfo(http::ResponseWriter& w, http::Request& r) {
  SetNoStore(w);
  auto id = RequiredId(w, r);
  // The configuration needs "get_config", unlike the description's "list".
  if (!id || !allowed(w, r, *id, "get_config")) return;
  std::string tag = TagNameOrTag(r);
  auto number = ParseVersionNumber(r.FormValue("version"));
  if (!number) {
    response::ClientRequestError(w, http::StatusBadRequest, number.error().Message());
    return;
  }
  const context::Context& ctx = r.Context();
  auto version = logic->GetVersion(ctx, *id, tag, *number);
  if (!version) {
    response::ClientRequestError(w, http::StatusNotFound, logic->ClientText(version.error()));
    return;
  }
  // The configuration comes from reading the stored config file and parsing it, not from the
  // version record.
  auto path = logic->GetDownloadPath(ctx, "vm_file", version->ConfigFile, *id, version->Number);
  if (!path) {
    response::InternalError(
        w,
        fmt::Errorf("failed to get download path for config file %q, VM id %q, version \"%d\": %w",
                    version->ConfigFile, *id, version->Number, path.error()));
    return;
  }
  auto stream = logic->FileReader().OpenReader(ctx, *path);
  if (!stream) {
    response::ClientRequestError(w, http::StatusNotFound, logic->ClientText(stream.error()));
    return;
  }
  // The stream is closed before the read result is checked, so it is closed on both paths. Its
  // close error is not looked at.
  auto text = http::ReadAll(**stream);
  (*stream)->Close();
  // After the download path is found, every failure, including a read or parse error, answers 404
  // with the logic's client text.
  if (!text) {
    response::ClientRequestError(w, http::StatusNotFound, logic->ClientText(text.error()));
    return;
  }
  auto config = ParseVMConfig(*text);
  if (!config) {
    response::ClientRequestError(w, http::StatusNotFound, logic->ClientText(config.error()));
    return;
  }
  // A configuration that parses but holds something that cannot be encoded is refused as 404, with
  // that reason as the message.
  if (!config->unencodable.empty()) {
    response::ClientRequestError(w, http::StatusNotFound, config->unencodable);
    return;
  }
  response::Success(w, *config);
  klog::Info("wrote vm config");
}

RegistryV2::RegistryV2(std::shared_ptr<Registry> registry,
                       std::shared_ptr<ResourceFilter> resource_management)
    : registry(std::move(registry)), resourceManagement(std::move(resource_management)) {}

// Dispatches on a non-empty "id" value rather than on any query string, so "?search=x" lists here,
// unlike the first version of the route.
void RegistryV2::HandleGetRegistryVmV2(http::ResponseWriter& w, http::Request& r) {
  SetNoStore(w);
  if (!r.FormValue("id").empty()) return registry->HandleGetVmInfo(w, r);
  handleListV2(w, r);
}

// "?search=" with no value still searches, with an empty string, and differs from giving no search
// parameter (nullopt). The access filter works as in handleList but removes items in place.
void RegistryV2::handleListV2(http::ResponseWriter& w, http::Request& r) {
  klog::V(5).Info("staring handle list V2");
  std::optional<std::string> search;
  http::Values query = r.URL.Query();
  if (query.Has("search")) search = query.Get("search");
  klog::V(5).Infof("searching tempaltes list: %s", search.value_or(""));
  auto items = registry->logic->GetListVms(r.Context(), search);
  if (!items) {
    response::InternalError(w, fmt::Errorf("failed to list vms: %w", items.error()));
    return;
  }
  if (resourceManagement && resourceManagement->Enabled()) {
    std::set<std::string> ids;
    for (const auto& item : *items) ids.insert(item.Id);
    if (errors::Error err = resourceManagement->FilterResources(
            r.Context(), ids, kResourceTypeTemplate, kResourceIdTypeId, "list")) {
      response::InternalError(w,
                              fmt::Errorf("failed to check resource access permissions: %s", err));
      return;
    }
    std::erase_if(*items, [&](const auto& item) { return !ids.contains(item.Id); });
  }
  // Only the presence of the parameter counts: "?version_count=false" still wraps each item in
  // CountedListItem.
  if (query.Has("version_count")) {
    std::vector<CountedListItem> counted;
    counted.reserve(items->size());
    for (auto& item : *items) counted.push_back({std::move(item)});
    response::Success(w, std::move(counted));
  } else {
    response::Success(w, std::move(*items));
  }
  klog::V(5).Info("returned list vms V2 successfully");
}

}  // namespace handlers
