// VMConfig: the configuration of one version as the "vm_info" route sends it, read from the
// version's YAML configuration file. YAML keys the record does not know are ignored, missing keys
// leave zero values, and a value of the wrong kind is an error.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/errors.h"
#include "platform/json/writer.h"

namespace handlers {

// A port forwarded to the guest; its YAML keys are the lower-cased field names.
struct PortForwardingRule {
  int64_t VmPort = 0;    // YAML "vmport", JSON "guest_port"
  int64_t NodePort = 0;  // YAML "nodeport", JSON "host_port"
  std::string Protocol;
  std::string Name;
  std::string RuleName;  // YAML "rulename", JSON "rule_name", left out when empty

  void ToJSON(json::Writer& w) const;
};

struct NetworkCard {
  std::string MacAddress;
  std::string Mode;
  int64_t PCISlot = 0;
  std::optional<std::vector<PortForwardingRule>> PortForwardingRules;

  void ToJSON(json::Writer& w) const;
};

struct Firmware {
  std::string Type;
  void ToJSON(json::Writer& w) const;
};

struct USB {
  int64_t Host = 0;
  int64_t PCISlot = 0;
  int64_t Tablet = 0;
  void ToJSON(json::Writer& w) const;
};

struct Display {
  std::optional<std::map<std::string, nlohmann::json>> FramBuffer;
  void ToJSON(json::Writer& w) const;
};

struct CPU {
  int64_t Cores = 0;
  int64_t Arch = 0;
  void ToJSON(json::Writer& w) const;
};

struct VMConfig {
  std::string UUID;
  std::string Description;
  std::string Name;
  int64_t Version = 0;
  handlers::Firmware Firmware;
  handlers::USB USB;
  std::string RAM;
  handlers::Display Display;
  bool NVRAM = false;
  std::optional<std::vector<std::map<std::string, nlohmann::json>>> HardDrives;
  std::optional<std::vector<NetworkCard>> NetworkCards;
  std::string StateFile;
  handlers::CPU CPU;

  // Why the record cannot be written as JSON (a nested map with keys that are not all text, a
  // number that is not finite); empty when it can.
  std::string unencodable;

  void ToJSON(json::Writer& w) const;
};

// ParseVMConfig reads a configuration document. A document that is not YAML, or a value of the
// wrong kind for its field, is an error carrying the parser's text.
errors::Result<VMConfig> ParseVMConfig(std::string_view text);

}  // namespace handlers
