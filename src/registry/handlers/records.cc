#include "registry/handlers/records.h"

namespace handlers {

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
