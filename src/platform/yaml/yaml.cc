/*
 * Classifies YAML nodes by the core schema and decodes them into typed fields or JSON values.
 * Resolve alone decides a node's kind. Each Decoder method resolves its node and fills its target
 * only for a kind it accepts. Any other kind goes to Mismatch, which appends one line to
 * problems_, and Err joins those lines at the end. Any builds JSON values and keeps in
 * unencodable_ only the first reason they cannot be written as JSON.
 */
#include "platform/yaml/yaml.h"

#include <cmath>
#include <limits>
#include <regex>

#include "platform/fmt/fmt.h"
#include "platform/strconv/strconv.h"
#include "platform/timefmt/timefmt.h"

namespace yaml {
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

// Reads an optional sign, then an optional lowercase "0x" or "0o" prefix, then digits that
// strconv::ParseUint reads in that base; "-0x10" gives -16.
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
    // A negative magnitude may reach 2^63, one more than the positive limit, so
    // "-9223372036854775808" fits: the unsigned subtraction wraps and the cast gives the int64
    // minimum without a signed negation.
    if (magnitude > uint64_t{1} << 63) return std::nullopt;
    return static_cast<int64_t>(0 - magnitude);
  }
  if (magnitude > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
  return static_cast<int64_t>(magnitude);
}

std::optional<double> FloatText(const std::string& s) {
  // The number pattern also matches integer texts such as "12", which Resolve has already taken as
  // ints; a bare leading or trailing dot, as in ".5" or "1.", is allowed.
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

// Explicit string tags win over every text test, so a quoted "true" or "12" stays a string. The
// text tests then run from null to bool, int and float, so "0x1F" is the int 31, and a text they
// all refuse, such as "abc", is a string.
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

// Reads the text of a YAML timestamp from left to right.

}  // namespace

errors::Result<YAML::Node> Load(std::string_view text) {
  try {
    return YAML::Load(std::string(text));
  } catch (const YAML::Exception& e) {
    return std::unexpected(fmt::Errorf("yaml: %s", e.what()));
  }
}

errors::Result<std::chrono::system_clock::time_point> ParseTimestamp(std::string_view text) {
  auto t = timefmt::Parse(text);
  if (!t) return std::unexpected(fmt::Errorf("yaml: %s", t.error().Message()));
  return *t;
}

bool Decoder::IsNull(const YAML::Node& n) { return Resolve(n) == Kind::kNull; }

void Decoder::Mismatch(const YAML::Node& n, const char* into) {
  Kind k = Resolve(n);
  std::string value = (k == Kind::kSeq || k == Kind::kMap) ? "" : " `" + n.Scalar() + "`";
  problems_.push_back(fmt::Sprintf("line %d: cannot unmarshal %s%s into %s", n.Mark().line + 1,
                                   KindTag(k), value, into));
}

void Decoder::String(const YAML::Node& n, std::string& out) {
  Kind k = Resolve(n);
  if (k == Kind::kNull) return;
  if (k == Kind::kSeq || k == Kind::kMap) return Mismatch(n, "string");
  out = n.Scalar();
}

void Decoder::Int(const YAML::Node& n, int64_t& out) {
  Kind k = Resolve(n);
  if (k == Kind::kNull) return;
  if (k == Kind::kInt) {
    out = *IntText(n.Scalar());
    return;
  }
  // A float is accepted only when it holds a whole number: "3.0" and "1e3" give 3 and 1000, while
  // "3.5", ".inf" and ".nan" are mismatches.
  if (k == Kind::kFloat) {
    double d = *FloatText(n.Scalar());
    // The bound 9.2e18 stays below the int64 maximum of about 9.22e18, so the cast stays in range.
    if (std::isfinite(d) && d == std::trunc(d) && std::abs(d) < 9.2e18) {
      out = static_cast<int64_t>(d);
      return;
    }
  }
  Mismatch(n, "int");
}

void Decoder::Bool(const YAML::Node& n, bool& out) {
  Kind k = Resolve(n);
  if (k == Kind::kNull) return;
  if (k == Kind::kBool) {
    out = *BoolText(n.Scalar());
    return;
  }
  Mismatch(n, "bool");
}

void Decoder::Time(const YAML::Node& n, std::chrono::system_clock::time_point& out) {
  Kind k = Resolve(n);
  if (k == Kind::kNull) return;
  // Every scalar kind is tried as a timestamp, because a date such as 2002-12-14 resolves as plain
  // text; a scalar that does not parse falls through to the mismatch.
  if (k != Kind::kSeq && k != Kind::kMap) {
    if (auto t = ParseTimestamp(n.Scalar())) {
      out = *t;
      return;
    }
  }
  Mismatch(n, "time.Time");
}

void Decoder::AnyMap(const YAML::Node& n,
                     std::optional<std::map<std::string, nlohmann::json>>& out) {
  Kind k = Resolve(n);
  if (k == Kind::kNull) return;
  if (k != Kind::kMap) return Mismatch(n, "map[string]interface {}");
  // The map is made anew even when out already held one, so earlier entries are dropped; for a
  // repeated key, the later value wins.
  out.emplace();
  for (const auto& entry : n) (*out)[entry.first.Scalar()] = Any(entry.second);
}

nlohmann::json Decoder::Any(const YAML::Node& n) {
  switch (Resolve(n)) {
    case Kind::kNull:
      return nullptr;
    case Kind::kBool:
      return *BoolText(n.Scalar());
    case Kind::kInt:
      return *IntText(n.Scalar());
    case Kind::kFloat: {
      double d = *FloatText(n.Scalar());
      // Only the first unencodable reason is kept, but the value is returned either way.
      if (!std::isfinite(d) && unencodable_.empty()) {
        unencodable_ = fmt::Sprintf("json: unsupported value: %s",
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
        // A key that does not resolve to text, such as 1 or true, is noted as unencodable but
        // still stored under its text; a key that is not a scalar is stored under the empty text.
        if (Resolve(entry.first) != Kind::kString && unencodable_.empty()) {
          unencodable_ = "json: unsupported type: map[interface {}]interface {}";
        }
        o[entry.first.IsScalar() ? entry.first.Scalar() : ""] = Any(entry.second);
      }
      return o;
    }
  }
  return nullptr;
}

errors::Error Decoder::Err() const {
  if (problems_.empty()) return {};
  std::string msg = "yaml: unmarshal errors:";
  for (const std::string& p : problems_) msg += "\n  " + p;
  return errors::New(msg);
}

}  // namespace yaml
