/*
 * Serializes the handler records as JSON objects, each writing its fields in a fixed order under
 * fixed keys. The listing item wraps a registry logic item.
 */
#include "registry/handlers/records.h"

namespace handlers {

// Writes the wrapped item's fields at the top level, not nested under a key, and adds
// "version_count" after them.
void CountedListItem::ToJSON(json::Writer& w) const {
  w.Object()
      .Field("id", Item.Id)
      .Field("name", Item.Name)
      .Field("size", Item.Size)
      .Field("arch", Item.Arch)
      .Field("last_pull", Item.LastPull)
      .Field("last_push", Item.LastPush)
      .Field("version_count", Item.VersionCount);
}

void StatusResponse::ToJSON(json::Writer& w) const {
  w.Object().Field("status", Status).Field("version", Version);
}

void VersionResponse::ToJSON(json::Writer& w) const {
  w.Object()
      .Field("number", Number)
      .Field("tag", Tag)
      .Field("config_file", ConfigFile)
      .Field("nvram", NvRamFile)
      .Field("images", Images)
      .Field("state_files", StateFiles);
}

}  // namespace handlers
