#include "registry/handlers/records.h"

namespace handlers {

namespace {

struct VmVersionJSON {
  const registry_logic::VmVersion& v;
  void ToJSON(json::Writer& w) const {
    w.Object()
        .Field("number", v.Number)
        .Field("tag", v.Tag)
        .Field("config_file", v.ConfigFile)
        .Field("nvram", v.NvRamFile)
        .Field("images", v.Images)
        .Field("state_files", v.StateFiles)
        .Field("description", v.Description)
        .Field("state_file", v.StateFile)
        .Field("size", v.Size)
        .Field("arch", v.Arch)
        .Field("last_pull", v.LastPull)
        .Field("last_push", v.LastPush)
        .Field("creation_date", v.CreationDate);
  }
};

struct VMListItemJSON {
  const registry_logic::VMListItem& item;
  void ToJSON(json::Writer& w) const {
    w.Object()
        .Field("id", item.Id)
        .Field("name", item.Name)
        .Field("size", item.Size)
        .Field("arch", item.Arch)
        .Field("last_pull", item.LastPull)
        .Field("last_push", item.LastPush);
  }
};

}  // namespace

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

void VMJSON::ToJSON(json::Writer& w) const {
  std::vector<VmVersionJSON> versions;
  for (const auto& v : vm->Versions) versions.push_back({v});
  w.Object()
      .Field("id", vm->Id)
      .Field("name", vm->Name)
      .Field("versions", versions)
      .Field("size", vm->Size)
      .Field("arch", vm->Arch)
      .Field("last_pull", vm->LastPull)
      .Field("last_push", vm->LastPush);
}

void VMListItemsJSON::ToJSON(json::Writer& w) const {
  std::vector<VMListItemJSON> out;
  for (const auto& item : items) out.push_back({item});
  w.Value(out);
}

void VersionCreationResponseJSON::ToJSON(json::Writer& w) const {
  w.Object().Field("images", response.Images).Field("state_files", response.StateFiles);
}

}  // namespace handlers
