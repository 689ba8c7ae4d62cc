// Reading YAML documents into records: the one YAML layer, over yaml-cpp, with the error texts of
// a Go YAML decoder. Load parses a document; a Decoder fills typed fields from its nodes and
// gathers every mismatch ("line 3: cannot unmarshal !!seq into string") into one error.
#pragma once

#include <yaml-cpp/yaml.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/errors.h"

namespace yaml {

// Parses a document; malformed YAML is the error "yaml: " and the parser's text.
errors::Result<YAML::Node> Load(std::string_view text);

// Parses a YAML timestamp ("2001-12-14t21:59:43.10-05:00", "2001-12-14 21:59:43.10 -5",
// "2002-12-14"); a time without a zone is UTC. The clock holds the years 1678 to 2261: Go's zero
// time ("0001-01-01") gives time_point::min(), any other time outside is an error.
errors::Result<std::chrono::system_clock::time_point> ParseTimestamp(std::string_view text);

// Decodes nodes into typed fields. A null or absent node leaves its field as it is; a node of the
// wrong kind is recorded as a problem and decoding goes on. `into` names the target type in
// problems ("handlers.CPU").
class Decoder {
 public:
  // Any scalar as text.
  void String(const YAML::Node& n, std::string& out);
  void Int(const YAML::Node& n, int64_t& out);
  void Bool(const YAML::Node& n, bool& out);
  // A timestamp (see ParseTimestamp).
  void Time(const YAML::Node& n, std::chrono::system_clock::time_point& out);
  // A mapping from text to any value, as JSON values.
  void AnyMap(const YAML::Node& n, std::optional<std::map<std::string, nlohmann::json>>& out);

  // Calls field(key, value) for each entry of a mapping with a scalar key; false when n is null
  // or not a mapping.
  template <typename F>
  bool Fields(const YAML::Node& n, const char* into, F field) {
    if (IsNull(n)) return false;
    if (!n.IsMap()) {
      Mismatch(n, into);
      return false;
    }
    for (const auto& entry : n) {
      if (!entry.first.IsScalar()) continue;
      field(entry.first.Scalar(), entry.second);
    }
    return true;
  }

  // Fills out with one element per item of a sequence, each decoded by item(node, element).
  template <typename T, typename F>
  void List(const YAML::Node& n, const char* into, std::optional<std::vector<T>>& out, F item) {
    if (IsNull(n)) return;
    if (!n.IsSequence()) return Mismatch(n, into);
    out.emplace();
    for (const auto& element : n) item(element, out->emplace_back());
  }

  // The gathered problems as one error ("yaml: unmarshal errors:" and one line each); empty
  // when there were none.
  errors::Error Err() const;
  // Why the decoded values cannot be written as JSON (a map key that is not text, a number that
  // is not finite); empty when they can.
  const std::string& Unencodable() const { return unencodable_; }

 private:
  static bool IsNull(const YAML::Node& n);
  void Mismatch(const YAML::Node& n, const char* into);
  nlohmann::json Any(const YAML::Node& n);

  std::vector<std::string> problems_;
  std::string unencodable_;
};

}  // namespace yaml
