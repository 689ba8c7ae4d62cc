// Where the client finds its registry and credentials: flags first, then the environment
// (KIVO_URL, KIVO_TOKEN), then the config file $XDG_CONFIG_HOME/kivo/config, then defaults.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "platform/errors/errors.h"

namespace client {

inline constexpr std::string_view kDefaultUrl = "http://localhost:8089";

// The settings that the command line may give; empty means not given.
struct Flags {
  std::string url{};
  std::string token{};
  std::string root_token{};
  std::string cacert{};
  std::string cert{};
  std::string key{};
  bool insecure = false;
};

// The settings a command runs with.
struct Settings {
  std::string url;
  std::string authorization;  // the Authorization header's value, "" for none
  std::string cacert, cert, key;
  bool insecure = false;
};

// The config file: "key = value" lines (values may be quoted, so a flat TOML file reads too),
// "#" comments and blank lines. Keys: url, token_file, cacert, cert, key, insecure.
errors::Result<std::map<std::string, std::string>> ParseConfig(std::string_view text);

// $XDG_CONFIG_HOME/kivo, or ~/.config/kivo.
std::string ConfigDir(const std::function<std::optional<std::string>(const char*)>& env);

// The settings from the flags, the environment (env answers a variable's value) and the config
// file's keys; reads the token file when no token came otherwise.
errors::Result<Settings> Resolve(const Flags& flags,
                                 const std::function<std::optional<std::string>(const char*)>& env,
                                 const std::map<std::string, std::string>& file);

// Reads the config file of ConfigDir, or nothing when there is none.
errors::Result<Settings> LoadSettings(const Flags& flags);

// Stores a session token in the token file (mode 0600); answers its path.
errors::Result<std::string> SaveToken(const std::string& token);

}  // namespace client
