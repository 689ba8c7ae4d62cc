#include "registry/handlers/vm_config.h"

#include <yaml-cpp/yaml.h>

#include <cmath>
#include <limits>
#include <regex>

#include "platform/fmt/fmt.h"
#include "platform/strconv/strconv.h"

namespace handlers {

namespace {

// What a YAML node resolves to, as the core schema reads it.
enum class Kind { kNull, kBool, kInt, kFloat, kString, kSeq, kMap };

const char* KindTag(Kind k) {
  switch (k) {
    case Kind::kNull:
      return "!!null";
    case Kind::kBool:
      return "!!bool";
    case Kind::kInt:
      return "!!int";
    case Kind::kFloat:
      return "!!float";
    case Kind::kString:
      return "!!str";
    case Kind::kSeq:
      return "!!seq";
    case Kind::kMap:
      return "!!map";
  }
  return "";
}

bool IsNullText(const std::string& s) {
  return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL";
}

std::optional<bool> BoolText(const std::string& s) {
  if (s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "false" || s == "False" || s == "FALSE") return false;
  return std::nullopt;
}

std::optional<int64_t> IntText(const std::string& s) {
  std::string_view v = s;
  bool negative = false;
  if (!v.empty() && (v[0] == '-' || v[0] == '+')) {
    negative = v[0] == '-';
    v.remove_prefix(1);
  }
  int base = 10;
  if (v.starts_with("0x")) {
    base = 16;
    v.remove_prefix(2);
  } else if (v.starts_with("0o")) {
    base = 8;
    v.remove_prefix(2);
  }
  auto [magnitude, err] = strconv::ParseUint(v, base, 64);
  if (err) return std::nullopt;
  if (negative) {
    if (magnitude > uint64_t{1} << 63) return std::nullopt;
    return static_cast<int64_t>(0 - magnitude);
  }
  if (magnitude > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
  return static_cast<int64_t>(magnitude);
}

std::optional<double> FloatText(const std::string& s) {
  static const std::regex number(R"([-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?)");
  static const std::regex inf(R"([-+]?\.(inf|Inf|INF))");
  static const std::regex nan(R"(\.(nan|NaN|NAN))");
  if (std::regex_match(s, number)) return std::strtod(s.c_str(), nullptr);
  if (std::regex_match(s, inf)) {
    return s[0] == '-' ? -std::numeric_limits<double>::infinity()
                       : std::numeric_limits<double>::infinity();
  }
  if (std::regex_match(s, nan)) return std::numeric_limits<double>::quiet_NaN();
  return std::nullopt;
}

Kind Resolve(const YAML::Node& n) {
  if (!n.IsDefined() || n.IsNull()) return Kind::kNull;
  if (n.IsSequence()) return Kind::kSeq;
  if (n.IsMap()) return Kind::kMap;
  const std::string& tag = n.Tag();
  const std::string& text = n.Scalar();
  if (tag == "!") return Kind::kString;  // quoted
  if (tag == "tag:yaml.org,2002:str") return Kind::kString;
  if (tag == "tag:yaml.org,2002:null" || IsNullText(text)) return Kind::kNull;
  if (BoolText(text)) return Kind::kBool;
  if (IntText(text)) return Kind::kInt;
  if (FloatText(text)) return Kind::kFloat;
  return Kind::kString;
}

// Decodes nodes into typed fields, gathering every mismatch the way a YAML decoder reports them.
class Decoder {
 public:
  std::vector<std::string> problems;
  std::string unencodable;

  void Mismatch(const YAML::Node& n, const char* into) {
    Kind k = Resolve(n);
    std::string value = (k == Kind::kSeq || k == Kind::kMap) ? "" : " `" + n.Scalar() + "`";
    problems.push_back(fmt::Sprintf("line %d: cannot unmarshal %s%s into %s", n.Mark().line + 1,
                                    KindTag(k), value, into));
  }

  void String(const YAML::Node& n, std::string& out) {
    Kind k = Resolve(n);
    if (k == Kind::kNull) return;
    if (k == Kind::kSeq || k == Kind::kMap) return Mismatch(n, "string");
    out = n.Scalar();
  }

  void Int(const YAML::Node& n, int64_t& out) {
    Kind k = Resolve(n);
    if (k == Kind::kNull) return;
    if (k == Kind::kInt) {
      out = *IntText(n.Scalar());
      return;
    }
    if (k == Kind::kFloat) {
      double d = *FloatText(n.Scalar());
      if (std::isfinite(d) && d == std::trunc(d) && std::abs(d) < 9.2e18) {
        out = static_cast<int64_t>(d);
        return;
      }
    }
    Mismatch(n, "int");
  }

  void Bool(const YAML::Node& n, bool& out) {
    Kind k = Resolve(n);
    if (k == Kind::kNull) return;
    if (k == Kind::kBool) {
      out = *BoolText(n.Scalar());
      return;
    }
    Mismatch(n, "bool");
  }

  // Calls field(key, value) for each entry of a mapping; false when n is null or not a mapping.
  template <typename F>
  bool Fields(const YAML::Node& n, const char* into, F field) {
    Kind k = Resolve(n);
    if (k == Kind::kNull) return false;
    if (k != Kind::kMap) {
      Mismatch(n, into);
      return false;
    }
    for (const auto& entry : n) {
      if (!entry.first.IsScalar()) continue;
      field(entry.first.Scalar(), entry.second);
    }
    return true;
  }

  template <typename T, typename F>
  void List(const YAML::Node& n, const char* into, std::optional<std::vector<T>>& out, F item) {
    Kind k = Resolve(n);
    if (k == Kind::kNull) return;
    if (k != Kind::kSeq) return Mismatch(n, into);
    out.emplace();
    for (const auto& element : n) item(element, out->emplace_back());
  }

  // A mapping from text to any value.
  void AnyMap(const YAML::Node& n, std::optional<std::map<std::string, nlohmann::json>>& out) {
    Kind k = Resolve(n);
    if (k == Kind::kNull) return;
    if (k != Kind::kMap) return Mismatch(n, "map[string]interface {}");
    out.emplace();
    for (const auto& entry : n) (*out)[entry.first.Scalar()] = Any(entry.second);
  }

  nlohmann::json Any(const YAML::Node& n) {
    switch (Resolve(n)) {
      case Kind::kNull:
        return nullptr;
      case Kind::kBool:
        return *BoolText(n.Scalar());
      case Kind::kInt:
        return *IntText(n.Scalar());
      case Kind::kFloat: {
        double d = *FloatText(n.Scalar());
        if (!std::isfinite(d) && unencodable.empty()) {
          unencodable = fmt::Sprintf("json: unsupported value: %s",
                                     std::isnan(d) ? "NaN" : (d > 0 ? "+Inf" : "-Inf"));
        }
        return d;
      }
      case Kind::kString:
        return n.Scalar();
      case Kind::kSeq: {
        nlohmann::json a = nlohmann::json::array();
        for (const auto& element : n) a.push_back(Any(element));
        return a;
      }
      case Kind::kMap: {
        nlohmann::json o = nlohmann::json::object();
        for (const auto& entry : n) {
          if (Resolve(entry.first) != Kind::kString && unencodable.empty()) {
            unencodable = "json: unsupported type: map[interface {}]interface {}";
          }
          o[entry.first.IsScalar() ? entry.first.Scalar() : ""] = Any(entry.second);
        }
        return o;
      }
    }
    return nullptr;
  }

  void Rule(const YAML::Node& n, PortForwardingRule& r) {
    Fields(n, "handlers.PortForwardingRule", [&](const std::string& key, const YAML::Node& v) {
      if (key == "vmport") Int(v, r.VmPort);
      if (key == "nodeport") Int(v, r.NodePort);
      if (key == "protocol") String(v, r.Protocol);
      if (key == "name") String(v, r.Name);
      if (key == "rulename") String(v, r.RuleName);
    });
  }

  void Card(const YAML::Node& n, NetworkCard& c) {
    Fields(n, "handlers.NetworkCard", [&](const std::string& key, const YAML::Node& v) {
      if (key == "mac_address") String(v, c.MacAddress);
      if (key == "mode") String(v, c.Mode);
      if (key == "pci_slot") Int(v, c.PCISlot);
      if (key == "port_forwarding_rules") {
        List(v, "[]handlers.PortForwardingRule", c.PortForwardingRules,
             [&](const YAML::Node& e, PortForwardingRule& r) { Rule(e, r); });
      }
    });
  }

  void Config(const YAML::Node& n, VMConfig& c) {
    Fields(n, "handlers.VMConfig", [&](const std::string& key, const YAML::Node& v) {
      if (key == "uuid") String(v, c.UUID);
      if (key == "description") String(v, c.Description);
      if (key == "name") String(v, c.Name);
      if (key == "version") Int(v, c.Version);
      if (key == "firmware") {
        Fields(v, "handlers.Firmware", [&](const std::string& k, const YAML::Node& f) {
          if (k == "type") String(f, c.Firmware.Type);
        });
      }
      if (key == "usb") {
        Fields(v, "handlers.USB", [&](const std::string& k, const YAML::Node& f) {
          if (k == "host") Int(f, c.USB.Host);
          if (k == "pci_slot") Int(f, c.USB.PCISlot);
          if (k == "tablet") Int(f, c.USB.Tablet);
        });
      }
      if (key == "ram") String(v, c.RAM);
      if (key == "display") {
        Fields(v, "handlers.Display", [&](const std::string& k, const YAML::Node& f) {
          if (k == "frame_buffer") AnyMap(f, c.Display.FramBuffer);
        });
      }
      if (key == "nvram") Bool(v, c.NVRAM);
      if (key == "hard_drives") {
        List(v, "[]map[string]interface {}", c.HardDrives,
             [&](const YAML::Node& e, std::map<std::string, nlohmann::json>& drive) {
               std::optional<std::map<std::string, nlohmann::json>> read;
               AnyMap(e, read);
               if (read) drive = std::move(*read);
             });
      }
      if (key == "network_cards") {
        List(v, "[]handlers.NetworkCard", c.NetworkCards,
             [&](const YAML::Node& e, NetworkCard& card) { Card(e, card); });
      }
      if (key == "state_file") String(v, c.StateFile);
      if (key == "cpu") {
        Fields(v, "handlers.CPU", [&](const std::string& k, const YAML::Node& f) {
          if (k == "cores") Int(f, c.CPU.Cores);
          if (k == "arch") Int(f, c.CPU.Arch);
        });
      }
    });
  }
};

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

errors::Result<VMConfig> ParseVMConfig(std::string_view text) {
  YAML::Node root;
  try {
    root = YAML::Load(std::string(text));
  } catch (const YAML::Exception& e) {
    return std::unexpected(errors::New(fmt::Sprintf("yaml: %s", e.what())));
  }
  VMConfig config;
  Decoder decoder;
  decoder.Config(root, config);
  if (!decoder.problems.empty()) {
    std::string msg = "yaml: unmarshal errors:";
    for (const std::string& p : decoder.problems) msg += "\n  " + p;
    return std::unexpected(errors::New(msg));
  }
  config.unencodable = decoder.unencodable;
  return config;
}

}  // namespace handlers
