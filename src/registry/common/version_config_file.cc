/*
 * Parses a version's YAML configuration. The document is loaded first, then one decoder walks the
 * top-level mapping, filling only the four known keys. The filled struct is returned only when the
 * decoder has recorded no error across all fields.
 */
#include "registry/common/version_config_file.h"

#include "platform/yaml/yaml.h"

namespace common {

errors::Result<VersionConfigFile> ParseVersionConfigFile(std::string_view text) {
  auto root = yaml::Load(text);
  if (!root) return std::unexpected(root.error());
  VersionConfigFile config;
  yaml::Decoder decoder;
  // Each key is compared on its own, so an unknown key matches none of the branches and is
  // skipped.
  decoder.Fields(*root, "common.VersionConfigFile",
                 [&](const std::string& key, const YAML::Node& v) {
                   if (key == "name") decoder.String(v, config.Name);
                   if (key == "creation_date") decoder.Time(v, config.CreationDate);
                   if (key == "description") decoder.String(v, config.Description);
                   if (key == "state_file") decoder.String(v, config.StateFile);
                 });
  // The error is checked once, after the walk, so a bad field anywhere fails the whole parse.
  if (errors::Error err = decoder.Err()) return std::unexpected(err);
  return config;
}

}  // namespace common
