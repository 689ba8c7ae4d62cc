// logFileBuffer: the open log file of one service in the central log store, written through a
// 256 KiB buffer and rotated to a new file by size and by day of the month; each rotation moves
// the service's link to the new file and starts a retention pass over the service's directory.
// CleanLogs is that retention pass.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "kivoCloud/centralLogging/options.h"
#include "platform/errors/errors.h"

namespace kivoCloud::centralLogging {

// Removes every entry of directory (files, links, anything) whose modification time lies more
// than daysToKeep days before now, days being counted to the nearest whole day (halves up).
// Failures of single entries are collected and returned together.
errors::Error CleanLogs(const std::string& directory, int daysToKeep, Time now = SystemNow());

// A service name that names no directory of its own: "invalid service name %q".
class InvalidServiceError : public errors::ErrorNode {
 public:
  explicit InvalidServiceError(std::string service) : Service(std::move(service)) {}
  std::string Message() const override;
  std::string Service;
};

// ServiceName is the name of a service's directory under the log root: the service name reduced
// as a path rooted at "/", so that no name leads out of the log root ("../x" is "x"). A name
// whose reduction is not a single path element (path::IsName: "", ".", "a/b", a NUL byte) is an
// InvalidServiceError.
errors::Result<std::string> ServiceName(std::string_view service);

// The directory of a service under the log root, and its ServiceName, from which the service's
// file and link names are made.
errors::Result<std::pair<std::string, std::string>> ServiceDir(std::string_view logRoot,
                                                               std::string_view service);

// Not thread-safe: the LogWriter's lock guards every call.
class logFileBuffer {
 public:
  static constexpr size_t kBufferSize = 256 * 1024;

  // Creates the service's directory under logRoot when missing and opens its first file.
  static errors::Result<std::unique_ptr<logFileBuffer>> New(std::string_view service,
                                                            std::string_view logRoot,
                                                            LogWriterOptions options, NowFunc now);
  // Writes out the buffer, closes the file and waits for a running retention pass.
  ~logFileBuffer();
  logFileBuffer(const logFileBuffer&) = delete;
  logFileBuffer& operator=(const logFileBuffer&) = delete;

  // Appends b, first rotating when b would bring the file to the size limit or the day of the
  // month has changed since the file was created.
  errors::Error Write(std::string_view b);
  // Writes the buffer to the file and asks the kernel to put the file on disk.
  errors::Error Sync();
  // Writes the buffer to the file.
  errors::Error WriteOut() { return flushBuffer(); }
  // The path of the file being written ("" when none is open).
  const std::string& FilePath() const { return path_; }

 private:
  logFileBuffer(std::string logDir, std::string fileService, LogWriterOptions options, NowFunc now);
  errors::Error rotateFile();
  // Creates the file for a rotation at now and points the link at it.
  errors::Error createFile(Time now);
  errors::Error flushBuffer();
  errors::Error writeFile(std::string_view b);

  const std::string logDir_;   // the service's directory
  const std::string service_;  // the name in the file and link names
  const LogWriterOptions options_;
  const NowFunc now_;
  int file_ = -1;
  std::string path_;
  std::vector<char> buf_;
  size_t used_ = 0;
  int64_t writtenBytes_ = 0;
  Time creationTime_{};
  std::jthread cleaner_;
};

}  // namespace kivoCloud::centralLogging
