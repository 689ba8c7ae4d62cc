// The records the registry logic hands to the API handlers: a template (VM) with its versions,
// listing items, a version's files and the answer to a push check. Records served from the cache
// are shared and must be treated as read-only.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/context/context.h"
#include "platform/errors/errors.h"
#include "platform/json/writer.h"

namespace registry_logic {

// One committed version of a template.
struct VmVersion {
  int64_t Number = 0;
  std::string Tag;
  std::string ConfigFile;
  std::string NvRamFile;
  std::vector<std::string> Images;
  std::vector<std::string> StateFiles;
  std::string Description;
  std::string StateFile;
  int64_t Size = 0;
  std::string Arch;  // left empty by the logic
  int64_t LastPull = 0;
  int64_t LastPush = 0;
  int64_t CreationDate = 0;  // Unix seconds

  void ToJSON(json::Writer& w) const {
    w.Object()
        .Field("number", Number)
        .Field("tag", Tag)
        .Field("config_file", ConfigFile)
        .Field("nvram", NvRamFile)
        .Field("images", Images)
        .Field("state_files", StateFiles)
        .Field("description", Description)
        .Field("state_file", StateFile)
        .Field("size", Size)
        .Field("arch", Arch)
        .Field("last_pull", LastPull)
        .Field("last_push", LastPush)
        .Field("creation_date", CreationDate);
  }
};

// One template with its committed versions, ascending by number.
struct VM {
  std::string Id;
  std::string Name;
  std::vector<VmVersion> Versions;
  int64_t Size = 0;
  std::string Arch;
  int64_t LastPull = 0;
  int64_t LastPush = 0;
  // Committed versions; not part of the item's JSON.
  int64_t VersionCount = 0;

  void ToJSON(json::Writer& w) const {
    w.Object()
        .Field("id", Id)
        .Field("name", Name)
        .Field("versions", Versions)
        .Field("size", Size)
        .Field("arch", Arch)
        .Field("last_pull", LastPull)
        .Field("last_push", LastPush);
  }
};

// What a push needs of an existing template: the tags of its committed versions.
struct PushTarget {
  std::string Id;
  std::set<std::string> Tags;
};

// The simple listing: one single-entry map per named template, from its id to its name.
using VMList = std::vector<std::map<std::string, std::string>>;

// One template of the detailed listing.
struct VMListItem {
  std::string Id;
  std::string Name;
  int64_t Size = 0;
  std::string Arch;
  int64_t LastPull = 0;
  int64_t LastPush = 0;
  // Committed versions; not part of the item's JSON.
  int64_t VersionCount = 0;

  void ToJSON(json::Writer& w) const {
    w.Object()
        .Field("id", Id)
        .Field("name", Name)
        .Field("size", Size)
        .Field("arch", Arch)
        .Field("last_pull", LastPull)
        .Field("last_push", LastPush);
  }
};

// Tag and description of one version, kept for the listing's search.
struct VersionSearchInfo {
  std::string Tag;
  std::string Description;
};

// The cached form of a detailed listing item: the item and every version's searchable texts
// (in-progress uploads included). Never sent.
struct VMListCacheItem {
  VMListItem Item;
  std::vector<VersionSearchInfo> Versions;
};

// One file of a version as the console lists it.
struct VersionFile {
  std::string Name;
  std::string Kind;    // "config", "nvram", "vm_file", "image" or "state_file"
  int64_t Size = -1;   // -1 when the store lacks the file
  std::string Digest;  // "sha256:HEX", empty when none is recorded
  std::string Path;    // the download path, "/download/STORE/..."; empty when the store lacks it

  void ToJSON(json::Writer& w) const {
    w.Object()
        .Field("name", Name)
        .Field("kind", Kind)
        .Field("size", Size)
        .Field("digest", Digest)
        .Field("path", Path);
  }
};

// Answer to a push check: for each image and state file name, whether the store holds it.
struct VersionCreationResponse {
  std::map<std::string, bool> Images;
  std::map<std::string, bool> StateFiles;

  void ToJSON(json::Writer& w) const {
    w.Object().Field("images", Images).Field("state_files", StateFiles);
  }
};

}  // namespace registry_logic
