// Environment overrides of a parsed flag set.
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <iostream>
#include <set>

#include "kivoCloud/utils/flag/flag.h"
#include "platform/fmt/fmt.h"

namespace flag {

// Example: prefix "APP" and name "enable-auth" give "APP_ENABLE_AUTH"; the prefix is copied as
// given, not upper-cased.
std::string FlagToEnv(std::string_view prefix, std::string_view name) {
  std::string env(prefix);
  env += '_';
  for (char c : name) {
    env += c == '-' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return env;
}

namespace {

// Warns about variables that the command line overrides and that were therefore not applied.
void VerifyEnv(const std::set<std::string, std::less<>>& from_command_line,
               const std::set<std::string, std::less<>>& used) {
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string_view line(*entry);
    // An entry with no '=' makes find return npos, so the whole entry is taken as the name.
    std::string_view name = line.substr(0, line.find('='));
    if (used.contains(name) || !from_command_line.contains(name)) continue;
    std::cout << "WARNING: conflicting environment variable " << name
              << " is shadowed by corresponding command-line flag (either unset environment "
                 "variable or disable flag)\n";
  }
  // The warnings go to standard output, not to the set's Output stream.
  std::cout.flush();
}

}  // namespace

errors::Error SetFlagsFromEnv(std::string_view prefix, FlagSet& set) {
  std::set<std::string, std::less<>> from_command_line;
  // Visit covers only flags already in actual_, that is, set by Parse or Set before this call.
  set.Visit([&](Flag& flag) { from_command_line.insert(FlagToEnv(prefix, flag.Name)); });

  std::set<std::string, std::less<>> used;
  errors::Error last_err;
  set.VisitAll([&](Flag& flag) {
    std::string env = FlagToEnv(prefix, flag.Name);
    // A flag set on the command line is never overwritten from the environment.
    if (from_command_line.contains(env)) return;
    const char* value = std::getenv(env.c_str());
    // An empty variable counts as unset.
    if (value == nullptr || *value == '\0') return;
    used.insert(env);
    // Set also records the flag in actual_. A failure does not stop the loop; a later failure in
    // name order replaces an earlier one.
    if (errors::Error err = set.Set(flag.Name, value)) {
      last_err = fmt::Errorf("invalid value %q for %s: %w", value, env, err);
    }
  });
  VerifyEnv(from_command_line, used);
  return last_err;
}

}  // namespace flag
