// What the file stores of groups and of resource grants share: pruning with its log lines, and
// the watcher of the store's top directory.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "kivoCloud/cent_common/cent_common.h"
#include "platform/fsnotify/fsnotify.h"
#include "platform/versioned/store.h"

namespace kivoCloud::auth::authorization::group {

// Removes the versions of record name beyond the store's limit, logging what fails.
void PruneRecord(const versioned::Store& store, const std::string& name);

// Watches the store's base directory (not the records in it): every change of an entry is an
// event whose Type names the operations ("CREATE", "REMOVE|...") and whose Key is the changed
// path. A watcher that cannot be made is logged and null: no event ever arrives.
std::unique_ptr<fsnotify::Watcher> WatchStore(
    const versioned::Store& store, std::function<void(const cent_common::DBEvent&)> on_event);

}  // namespace kivoCloud::auth::authorization::group
