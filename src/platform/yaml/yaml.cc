#include "platform/yaml/yaml.h"

#include <cmath>
#include <limits>
#include <regex>

#include "platform/fmt/fmt.h"
#include "platform/strconv/strconv.h"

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

// Reads the text of a YAML timestamp from left to right.
class Cursor {
 public:
  explicit Cursor(std::string_view text) : text_(text) {}

  bool AtEnd() const { return pos_ == text_.size(); }
  // Consumes c when it is next.
  bool Take(char c) {
    if (AtEnd() || text_[pos_] != c) return false;
    ++pos_;
    return true;
  }
  // Consumes any run of spaces and tabs; answers how many.
  size_t Blanks() {
    size_t start = pos_;
    while (!AtEnd() && (text_[pos_] == ' ' || text_[pos_] == '\t')) ++pos_;
    return pos_ - start;
  }
  // Consumes between min and max digits and answers their text, or nothing.
  std::optional<std::string_view> Digits(size_t min, size_t max) {
    size_t start = pos_;
    while (!AtEnd() && pos_ - start < max && text_[pos_] >= '0' && text_[pos_] <= '9') ++pos_;
    if (pos_ - start < min) return std::nullopt;
    return text_.substr(start, pos_ - start);
  }
  std::optional<int> Number(size_t min, size_t max) {
    std::optional<std::string_view> digits = Digits(min, max);
    if (!digits) return std::nullopt;
    return static_cast<int>(strconv::ParseInt(*digits, 10, 32).value);
  }

 private:
  std::string_view text_;
  size_t pos_ = 0;
};

}  // namespace

errors::Result<YAML::Node> Load(std::string_view text) {
  try {
    return YAML::Load(std::string(text));
  } catch (const YAML::Exception& e) {
    return std::unexpected(fmt::Errorf("yaml: %s", e.what()));
  }
}

errors::Result<std::chrono::system_clock::time_point> ParseTimestamp(std::string_view text) {
  using namespace std::chrono;
  auto malformed = [&] {
    return std::unexpected(fmt::Errorf("yaml: cannot parse %q as a timestamp", text));
  };
  Cursor c(text);
  std::optional<int> y = c.Number(4, 4);
  std::optional<int> mo = c.Take('-') ? c.Number(1, 2) : std::nullopt;
  std::optional<int> d = mo && c.Take('-') ? c.Number(1, 2) : std::nullopt;
  if (!y || !d) return malformed();
  year_month_day date{year(*y), month(*mo), day(*d)};
  if (!date.ok()) return malformed();
  nanoseconds since_midnight{0};
  if (!c.AtEnd()) {
    if (!c.Take('T') && !c.Take('t') && c.Blanks() == 0) return malformed();
    std::optional<int> h = c.Number(1, 2);
    std::optional<int> min = h && c.Take(':') ? c.Number(2, 2) : std::nullopt;
    std::optional<int> sec = min && c.Take(':') ? c.Number(2, 2) : std::nullopt;
    if (!sec || *h > 23 || *min > 59 || *sec > 60) return malformed();
    since_midnight = hours(*h) + minutes(*min) + seconds(*sec);
    if (c.Take('.')) {
      std::string fraction(c.Digits(0, std::string_view::npos).value_or(""));
      fraction.resize(9, '0');  // nanoseconds; further digits are dropped
      since_midnight += nanoseconds(strconv::ParseInt(fraction, 10, 64).value);
    }
    c.Blanks();
    if (!c.Take('Z') && !c.AtEnd()) {
      bool east = c.Take('+');
      if (!east && !c.Take('-')) return malformed();
      std::optional<int> oh = c.Number(1, 2);
      std::optional<int> om = oh && c.Take(':') ? c.Number(2, 2) : 0;
      if (!oh || !om) return malformed();
      minutes offset = hours(*oh) + minutes(*om);
      since_midnight -= east ? offset : -offset;
    }
    if (!c.AtEnd()) return malformed();
  }
  // The clock counts nanoseconds in 64 bits, from the year 1678 to 2261. Go's zero time, the
  // first instant of year 1, is the clock's least time point (as the JSON writer has it); any
  // other time out of range is refused.
  int64_t secs = sys_seconds(sys_days(date)).time_since_epoch().count();
  int64_t ns = 0;
  if (__builtin_mul_overflow(secs, int64_t{1'000'000'000}, &ns) ||
      __builtin_add_overflow(ns, since_midnight.count(), &ns)) {
    constexpr int64_t kGoZeroTime = -62135596800;
    if (secs == kGoZeroTime && since_midnight.count() == 0) return system_clock::time_point::min();
    return std::unexpected(fmt::Errorf("yaml: timestamp %q is out of range", text));
  }
  return system_clock::time_point(duration_cast<system_clock::duration>(nanoseconds(ns)));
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
  if (k == Kind::kFloat) {
    double d = *FloatText(n.Scalar());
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
