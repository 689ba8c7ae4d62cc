// Runs a parsed command line against the registry and prints its result.
#pragma once

#include <cstdio>

#include "client/cli.h"
#include "platform/context/context.h"

namespace client {

// Runs inv; prints results to out, progress and errors to err; answers the exit code.
int RunCommand(const context::Context& ctx, const Invocation& inv, std::FILE* out, std::FILE* err);

}  // namespace client
