#include "registry/common/version_config_file.h"

#include <yaml-cpp/yaml.h>

#include <optional>

#include "platform/fmt/fmt.h"
#include "platform/strconv/strconv.h"

namespace common {
namespace {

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

// The text of a scalar; an error for a list or a mapping.
errors::Result<std::string> ScalarText(const YAML::Node& node, const std::string& key) {
  if (!node.IsScalar()) {
    return std::unexpected(fmt::Errorf("yaml: %q must be a scalar value", key));
  }
  return node.Scalar();
}

}  // namespace

errors::Result<storage::Time> ParseYAMLTimestamp(std::string_view text) {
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
  return storage::Time(
      duration_cast<storage::Time::duration>(sys_days(date).time_since_epoch() + since_midnight));
}

errors::Result<VersionConfigFile> ParseVersionConfigFile(std::string_view text) {
  YAML::Node root;
  try {
    root = YAML::Load(std::string(text));
  } catch (const YAML::Exception& e) {
    return std::unexpected(fmt::Errorf("yaml: %s", e.what()));
  }
  VersionConfigFile config;
  if (root.IsNull()) return config;
  if (!root.IsMap()) {
    return std::unexpected(errors::New("yaml: the configuration file is not a mapping"));
  }
  for (const auto& entry : root) {
    if (!entry.first.IsScalar() || entry.second.IsNull()) continue;
    const std::string& key = entry.first.Scalar();
    std::string* field = key == "name"          ? &config.Name
                         : key == "description" ? &config.Description
                         : key == "state_file"  ? &config.StateFile
                                                : nullptr;
    if (field == nullptr && key != "creation_date") continue;
    errors::Result<std::string> value = ScalarText(entry.second, key);
    if (!value) return std::unexpected(value.error());
    if (field != nullptr) {
      *field = std::move(*value);
      continue;
    }
    errors::Result<storage::Time> date = ParseYAMLTimestamp(*value);
    if (!date) return std::unexpected(date.error());
    config.CreationDate = *date;
  }
  return config;
}

}  // namespace common
