// The store behind the log server and the file server, chosen by the log server's backend type.
#pragma once

#include <memory>
#include <string>

#include "kivoCloud/centralLogging/options.h"
#include "platform/errors/errors.h"
#include "registry/file_server/backend.h"
#include "registry/log_server/backend.h"
#include "registry/registry_logic/registry_logic.h"

namespace fileslogsloader {

// One object serving both route sets.
class LogsAndFilesBackend : public log_server::Backend, public file_server::Backend {};

// Builds the store of config.BackendType ("disk" is the only one) under basePath, with the
// log root and the files root named by config.Disk, and starts its writer.
errors::Result<std::shared_ptr<LogsAndFilesBackend>> LoadLogServerBackend(
    const std::string& basePath, int DaysToKeepFiles, int MaxFileSize, bool RotateAtEndOfDay,
    bool RotateAtMaxFileSize, const registry_logic::BackendConfig& config);

}  // namespace fileslogsloader
