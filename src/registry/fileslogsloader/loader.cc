/*
 * Builds the combined log and file store from configuration. Only the "disk" type is accepted. The
 * rotation and retention arguments become the writer's options, and the disk directory names come
 * from config.Disk.
 */
#include "registry/fileslogsloader/loader.h"

#include "platform/fmt/fmt.h"
#include "registry/backend/disklogserver/backend.h"

namespace fileslogsloader {

errors::Result<std::shared_ptr<LogsAndFilesBackend>> LoadLogServerBackend(
    const std::string& basePath, int DaysToKeepFiles, int MaxFileSize, bool RotateAtEndOfDay,
    bool RotateAtMaxFileSize, const registry_logic::BackendConfig& config) {
  // Any other backend type fails before anything is created on disk.
  if (config.BackendType != "disk") {
    return std::unexpected(fmt::Errorf("unknown backend type %q", config.BackendType));
  }
  kivoCloud::centralLogging::LogWriterOptions options{
      .DaysToKeepFiles = DaysToKeepFiles,
      .MaxFileSize = MaxFileSize,
      .RotateAtEndOfDay = RotateAtEndOfDay,
      .RotateAtMaxFileSize = RotateAtMaxFileSize,
  };
  auto backend = disklogserver::NewBackend(basePath, config.Disk.LogDirName,
                                           config.Disk.FilesDirName, options);
  if (!backend) return std::unexpected(backend.error());
  // The unique Backend becomes a shared pointer to the combined interface, so one object can back
  // both the log server and the file server.
  return std::shared_ptr<LogsAndFilesBackend>(std::move(*backend));
}

}  // namespace fileslogsloader
