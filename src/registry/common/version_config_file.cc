#include "registry/common/version_config_file.h"

#include <yaml-cpp/yaml.h>

#include <charconv>
#include <regex>

#include "platform/fmt/fmt.h"

namespace common {
namespace {

int ToInt(const std::ssub_match& m) {
  int v = 0;
  std::from_chars(m.first.base(), m.second.base(), v);
  return v;
}

// The text of a scalar; an error for a list or a mapping.
errors::Result<std::string> ScalarText(const YAML::Node& node, const std::string& key) {
  if (!node.IsScalar()) {
    return std::unexpected(fmt::Errorf("yaml: %q must be a scalar value", key));
  }
  return node.Scalar();
}

}  // namespace

errors::Result<storage::Time> ParseYAMLTimestamp(std::string_view text) {
  static const std::regex pattern(R"(^(\d{4})-(\d{1,2})-(\d{1,2}))"
                                  R"((?:(?:[Tt]|[ \t]+)(\d{1,2}):(\d{2}):(\d{2})(?:\.(\d*))?)"
                                  R"((?:[ \t]*(?:(Z)|([-+])(\d{1,2})(?::(\d{2}))?))?)?$)");
  std::smatch m;
  std::string s(text);
  if (!std::regex_match(s, m, pattern)) {
    return std::unexpected(fmt::Errorf("yaml: cannot parse %q as a timestamp", text));
  }
  using namespace std::chrono;
  year_month_day date{year(ToInt(m[1])), month(ToInt(m[2])), day(ToInt(m[3]))};
  if (!date.ok()) {
    return std::unexpected(fmt::Errorf("yaml: %q is not a valid date", text));
  }
  nanoseconds since_midnight{0};
  if (m[4].matched) {
    int h = ToInt(m[4]), min = ToInt(m[5]), sec = ToInt(m[6]);
    if (h > 23 || min > 59 || sec > 60) {
      return std::unexpected(fmt::Errorf("yaml: %q is not a valid time of day", text));
    }
    since_midnight = hours(h) + minutes(min) + seconds(sec);
    std::string fraction = m[7].str().substr(0, 9);
    if (!fraction.empty()) {
      fraction.resize(9, '0');
      since_midnight += nanoseconds(std::stoll(fraction));
    }
    if (m[9].matched) {
      minutes offset = hours(ToInt(m[10])) + minutes(m[11].matched ? ToInt(m[11]) : 0);
      since_midnight -= m[9].str() == "+" ? offset : -offset;
    }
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
