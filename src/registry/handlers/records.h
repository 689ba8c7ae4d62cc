// The records the registry API sends besides the registry logic's own.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/json/writer.h"
#include "registry/registry_logic/records.h"

namespace handlers {

// The answer of /registry/status.
struct StatusResponse {
  std::string Status;
  std::string Version;
  void ToJSON(json::Writer& w) const;
};

// The pull description of one version: its files as download paths.
struct VersionResponse {
  int64_t Number = 0;
  std::string Tag;
  std::string ConfigFile;
  std::string NvRamFile;
  std::map<std::string, std::string> Images;
  std::map<std::string, std::string> StateFiles;
  void ToJSON(json::Writer& w) const;
};

// A detailed listing item followed by "version_count", for a listing whose query asks for it.
struct CountedListItem {
  registry_logic::VMListItem Item;
  void ToJSON(json::Writer& w) const;
};

// The body of an architecture change.
struct ArchChangeRequest {
  std::string TemplateId;  // "id"
  std::string Arch;        // "arch"
};

}  // namespace handlers
