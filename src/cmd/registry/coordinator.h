// The coordinator the registry logic shares its store through, as the options choose it.
#pragma once

#include "cmd/registry/options.h"
#include "platform/errors/errors.h"
#include "registry/registry_logic/registry_logic.h"

namespace cmd::registry {

// Gives logic the etcd coordinator with -coordinator etcd; "in-process" keeps the logic's own.
// Fails on another name, on etcd without endpoints, and on TLS files that cannot be used.
errors::Error ConfigureCoordinator(const Options& opts, registry_logic::RegistryLogic& logic);

}  // namespace cmd::registry
