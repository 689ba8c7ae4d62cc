// Where each handler is mounted, with its methods and route name.
#include "platform/mux/mux.h"
#include "registry/handlers/registry.h"

namespace handlers {

namespace {

// Turns an object and a member function pointer into an http::Handler. The lambda keeps the raw
// pointer, so the object must outlive every handler it produced.
template <typename T, typename M>
http::Handler Bind(T* object, M method) {
  return [object, method](http::ResponseWriter& w, http::Request& r) { (object->*method)(w, r); };
}

}  // namespace

// Named routes are added in the order the permission list shows them.
void Registry::RegisterRoutes(mux::Router& router) {
  // The route name decides the permission, and several paths share one name: the three info routes
  // share kRouteVmInfo, and the push check and the push upload share kRoutePushVm. One grant
  // therefore covers each group.
  router.HandleFunc("/vm/head", Bind(this, &Registry::HandleHeadPushVm))
      .Methods("POST")
      .Name(kRoutePushVm);
  // GET, POST and DELETE on "/vm" are separate entries, and the Methods filter picks the one a
  // request reaches.
  router.HandleFunc("/vm", Bind(this, &Registry::HandleGetRegistryVM))
      .Methods("GET")
      .Name(kRouteListVms);
  router.HandleFunc("/vm/info", Bind(this, &Registry::HandleVMInfo))
      .Methods("GET")
      .Name(kRouteVmInfo);
  router.HandleFunc("/vm/digests", Bind(this, &Registry::HandleVMDigests))
      .Methods("GET")
      .Name(kRouteVmInfo);
  router.HandleFunc("/vm/files", Bind(this, &Registry::HandleVMFiles))
      .Methods("GET")
      .Name(kRouteVmInfo);
  router.HandleFunc("/vm", Bind(this, &Registry::HandlePushMulti))
      .Methods("POST")
      .Name(kRoutePushVm);
  router.HandleFunc("/vm/arch", Bind(this, &Registry::HandleArchChange))
      .Methods("PUT")
      .Name(kRouteChangeVmArch);
  router.HandleFunc("/vm", Bind(this, &Registry::HandleDelete))
      .Methods("DELETE")
      .Name(kRouteDeleteVm);
  router.HandleFunc("/pull", Bind(this, &Registry::HandlePullVm)).Methods("GET").Name(kRoutePullVm);
  router.HandleFunc("/revert", Bind(this, &Registry::HandleRevert))
      .Methods("DELETE")
      .Name(kRouteRevert);
  router.HandleFunc("/disk", Bind(this, &Registry::HandleDiskInfo))
      .Methods("GET")
      .Name(kRouteGetDiskInfo);
  router.HandleFunc("/apiVersion", Bind(this, &Registry::HandleGetApiVersion))
      .Methods("GET")
      .Name(kRouteApiVersion);
  // Status is the only route here without a name, so no permission name refers to it.
  router.HandleFunc("/status", Bind(this, &Registry::HandleStatus)).Methods("GET");
}

// The version 2 listing reuses kRouteListVms, so the grant for the version 1 listing covers it
// too.
void RegistryV2::RegisterRoutes(mux::Router& router) {
  router.HandleFunc("/v2/vm", Bind(this, &RegistryV2::HandleGetRegistryVmV2))
      .Methods("GET")
      .Name(kRouteListVms);
}

void Download::RegisterRoutes(mux::Router& router) {
  // The path variable matches the rest of the URL, slashes included. Every GET or HEAD under
  // "/download" lands here and is granted as pull_vm.
  router.HandleFunc("/{path:.*}", Bind(this, &Download::HandleDownload))
      .Methods("GET", "HEAD")
      .Name(kRoutePullVm);
}

}  // namespace handlers
