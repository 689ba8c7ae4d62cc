// Options whose feature this build does not have yet. Start-up refuses them rather than run
// without what they ask for; an entry goes when its feature lands.
#pragma once

#include "cmd/registry/options.h"
#include "platform/errors/errors.h"

namespace cmd::registry {

// An error naming the first option that asks for a feature this build lacks; empty when none.
errors::Error RefuseUnbuiltOptions(const Options& opts);

}  // namespace cmd::registry
