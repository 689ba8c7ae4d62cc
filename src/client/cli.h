// The command line of kivo: commands, their arguments and the global options, parsed into an
// Invocation that commands.h runs.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "client/config.h"
#include "platform/errors/errors.h"

namespace client {

struct Invocation {
  std::string command;  // "push", "pull", ...; "" when only help was asked for
  Flags flags;
  bool json = false;
  bool quiet = false;
  std::string id, tag, arch, dir, search, key_id, key_file;
  int64_t version = -1;
  int parallel = 4;
  int retries = 3;
  int64_t max_rate = 0;
  std::string help;  // the help text to print instead of running a command
};

// Parses args (without the program name). A wrong command line is a UsageError whose text
// names the problem; --help, `help` and `help CMD` answer the text in Invocation::help.
errors::Result<Invocation> ParseArgs(const std::vector<std::string>& args);

}  // namespace client
