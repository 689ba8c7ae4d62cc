/*
 * Decodes a version's YAML configuration into VMConfig and writes it back as JSON. ParseVMConfig
 * loads the text and walks it with one yaml::Decoder through Config, Card and Rule; each matches
 * keys by name and fills the matching field. Nested sections are read by nested Fields or List
 * calls on that same decoder, so an error anywhere surfaces when the decoder is asked at the end.
 * Keys that match no branch fill nothing.
 */
#include "registry/handlers/vm_config.h"

#include "platform/yaml/yaml.h"

namespace handlers {

namespace {

// Reads one forwarding rule from YAML keys that are the lowercased field names, which differ from
// the JSON keys that ToJSON writes.
void Rule(yaml::Decoder& d, const YAML::Node& n, PortForwardingRule& r) {
  d.Fields(n, "handlers.PortForwardingRule", [&](const std::string& key, const YAML::Node& v) {
    if (key == "vmport") d.Int(v, r.VmPort);
    if (key == "nodeport") d.Int(v, r.NodePort);
    if (key == "protocol") d.String(v, r.Protocol);
    if (key == "name") d.String(v, r.Name);
    if (key == "rulename") d.String(v, r.RuleName);
  });
}

void Card(yaml::Decoder& d, const YAML::Node& n, NetworkCard& c) {
  d.Fields(n, "handlers.NetworkCard", [&](const std::string& key, const YAML::Node& v) {
    if (key == "mac_address") d.String(v, c.MacAddress);
    if (key == "mode") d.String(v, c.Mode);
    if (key == "pci_slot") d.Int(v, c.PCISlot);
    // The rule list is filled only when the key is present, so an absent key leaves the field
    // nullopt rather than an empty list.
    if (key == "port_forwarding_rules") {
      d.List(v, "[]handlers.PortForwardingRule", c.PortForwardingRules,
             [&](const YAML::Node& e, PortForwardingRule& r) { Rule(d, e, r); });
    }
  });
}

void Config(yaml::Decoder& d, const YAML::Node& n, VMConfig& c) {
  d.Fields(n, "handlers.VMConfig", [&](const std::string& key, const YAML::Node& v) {
    if (key == "uuid") d.String(v, c.UUID);
    if (key == "description") d.String(v, c.Description);
    if (key == "name") d.String(v, c.Name);
    if (key == "version") d.Int(v, c.Version);
    // Each nested section (firmware, usb, display, cpu) is read by an inner Fields call into its
    // member record. A missing section keeps that record's zero values.
    if (key == "firmware") {
      d.Fields(v, "handlers.Firmware", [&](const std::string& k, const YAML::Node& f) {
        if (k == "type") d.String(f, c.Firmware.Type);
      });
    }
    if (key == "usb") {
      d.Fields(v, "handlers.USB", [&](const std::string& k, const YAML::Node& f) {
        if (k == "host") d.Int(f, c.USB.Host);
        if (k == "pci_slot") d.Int(f, c.USB.PCISlot);
        if (k == "tablet") d.Int(f, c.USB.Tablet);
      });
    }
    if (key == "ram") d.String(v, c.RAM);
    if (key == "display") {
      d.Fields(v, "handlers.Display", [&](const std::string& k, const YAML::Node& f) {
        // The frame buffer is read into a map of arbitrary JSON values rather than a fixed record.
        if (k == "frame_buffer") d.AnyMap(f, c.Display.FramBuffer);
      });
    }
    if (key == "nvram") d.Bool(v, c.NVRAM);
    // Each drive is a free-form map. The list element starts empty and is replaced only when
    // AnyMap produced a value, so a drive it could not read stays an empty map.
    if (key == "hard_drives") {
      d.List(v, "[]map[string]interface {}", c.HardDrives,
             [&](const YAML::Node& e, std::map<std::string, nlohmann::json>& drive) {
               std::optional<std::map<std::string, nlohmann::json>> read;
               d.AnyMap(e, read);
               if (read) drive = std::move(*read);
             });
    }
    if (key == "network_cards") {
      d.List(v, "[]handlers.NetworkCard", c.NetworkCards,
             [&](const YAML::Node& e, NetworkCard& card) { Card(d, e, card); });
    }
    if (key == "state_file") d.String(v, c.StateFile);
    if (key == "cpu") {
      d.Fields(v, "handlers.CPU", [&](const std::string& k, const YAML::Node& f) {
        if (k == "cores") d.Int(f, c.CPU.Cores);
        if (k == "arch") d.Int(f, c.CPU.Arch);
      });
    }
  });
}

}  // namespace

void PortForwardingRule::ToJSON(json::Writer& w) const {
  w.Object()
      .Field("guest_port", VmPort)
      .Field("host_port", NodePort)
      .Field("protocol", Protocol)
      .Field("name", Name)
      .FieldOmitEmpty("rule_name", RuleName);
}

void NetworkCard::ToJSON(json::Writer& w) const {
  w.Object()
      .Field("mac_address", MacAddress)
      .Field("mode", Mode)
      .Field("pci_slot", PCISlot)
      .Field("port_forwarding_rules", PortForwardingRules);
}

void Firmware::ToJSON(json::Writer& w) const { w.Object().Field("type", Type); }

void USB::ToJSON(json::Writer& w) const {
  w.Object().Field("host", Host).Field("pci_slot", PCISlot).Field("tablet", Tablet);
}

void Display::ToJSON(json::Writer& w) const { w.Object().Field("frame_buffer", FramBuffer); }

void CPU::ToJSON(json::Writer& w) const { w.Object().Field("cores", Cores).Field("arch", Arch); }

// Writes every field in declaration order, zero values included. unencodable is not written.
void VMConfig::ToJSON(json::Writer& w) const {
  w.Object()
      .Field("uuid", UUID)
      .Field("description", Description)
      .Field("name", Name)
      .Field("version", Version)
      .Field("firmware", Firmware)
      .Field("usb", USB)
      .Field("ram", RAM)
      .Field("display", Display)
      .Field("nvram", NVRAM)
      .Field("hard_drives", HardDrives)
      .Field("network_cards", NetworkCards)
      .Field("state_file", StateFile)
      .Field("cpu", CPU);
}

// A fresh decoder per call means its error and its unencodable report concern this document only.
errors::Result<VMConfig> ParseVMConfig(std::string_view text) {
  auto root = yaml::Load(text);
  if (!root) return std::unexpected(root.error());
  VMConfig config;
  yaml::Decoder decoder;
  Config(decoder, *root, config);
  // Any decode error discards the partly filled config.
  if (errors::Error err = decoder.Err()) return std::unexpected(err);
  // A config that decoded but cannot become JSON is still returned, with the reason in unencodable
  // for the caller to check.
  config.unencodable = decoder.Unencodable();
  return config;
}

}  // namespace handlers
