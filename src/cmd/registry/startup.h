// The service's start-up sequence, from the version switch to serving until a signal.
#pragma once

#include <string>
#include <vector>

#include "cmd/registry/options.h"
#include "internal/health/health.h"
#include "platform/context/context.h"
#include "platform/errors/errors.h"

namespace cmd::registry {

// Runs the start-up sequence and then serves until ctx ends (SIGINT or SIGTERM), followed by
// the graceful shutdown. args are the process arguments after the program path; when the first
// is "-version" only the version line is printed. Returns the error that ended start-up,
// serving or the shutdown.
errors::Error StartUp(const context::Context& ctx, const Options& opts,
                      internal::health::Health& health, const std::vector<std::string>& args);

}  // namespace cmd::registry
