/*
 * Helpers shared by the group and resource file stores: pruning that only logs its failures, and a
 * watcher that turns file-system events into DBEvents.
 */
#include "kivoCloud/auth/authorization/group/file_store.h"

#include "klog/klog.h"

namespace kivoCloud::auth::authorization::group {

void PruneRecord(const versioned::Store& store, const std::string& name) {
  errors::Error err = store.Prune(name);
  if (!err) return;
  // A removal failure names the file that could not be deleted; any other error is logged against
  // the record name.
  if (const auto* removal = errors::As<versioned::RemoveError>(err)) {
    klog::Errorf("failed deleting file %s: %s", removal->Path, removal->Cause);
  } else {
    klog::Errorf("failed deleting oldest %s: %s", name, err);
  }
}

std::unique_ptr<fsnotify::Watcher> WatchStore(
    const versioned::Store& store, std::function<void(const cent_common::DBEvent&)> on_event) {
  auto watcher = fsnotify::Watcher::Watch(
      store.BasePath(), [on_event = std::move(on_event)](const fsnotify::Event& e) {
        on_event(cent_common::DBEvent{fsnotify::OpString(e.Ops), e.Name});
      });
  // Without a watcher the caller gets no events; the failure is only logged.
  if (!watcher) {
    klog::Error(watcher.error().Message());
    return nullptr;
  }
  return std::move(*watcher);
}

}  // namespace kivoCloud::auth::authorization::group
