// LogWriter: the central log store's files, one rotating file set per service under the log
// root. Every write and the periodic flush (every 5 seconds: each service's buffer is written
// out and its file synced) hold one lock. Between flushes the buffers are written out (not
// synced) every second, so followers of a file see a line within about a second. Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "kivoCloud/centralLogging/log_file_buffer.h"
#include "kivoCloud/centralLogging/message.h"
#include "kivoCloud/centralLogging/options.h"
#include "platform/errors/errors.h"

namespace kivoCloud::centralLogging {

class LogWriter {
 public:
  // Starts the flush task over the files under logDir; now is the clock of rotation and
  // retention.
  LogWriter(std::string logDir, LogWriterOptions options, NowFunc now = SystemNow);
  // Stops the flush task and writes out every buffer.
  ~LogWriter();
  LogWriter(const LogWriter&) = delete;
  LogWriter& operator=(const LogWriter&) = delete;

  // Appends the entry's line (with "\n" unless it ends with one) to its service's file, creating
  // the service's file set on its first entry. A name that names no service directory is an
  // InvalidServiceError, and nothing is written.
  errors::Error Write(const Formatable& entry);
  // Writes out every service's buffer and syncs its file.
  void Flush();
  // Writes out every service's buffer, without syncing.
  void WriteOut();

  const std::string& LogDir() const { return logDir; }

 private:
  const std::string logDir;
  std::map<std::string, std::unique_ptr<logFileBuffer>> files;  // by reduced service name
  std::mutex dLock;
  const std::chrono::seconds flushInterval{5};
  const std::chrono::seconds writeOutInterval{1};
  const LogWriterOptions options;
  const NowFunc now;

  std::mutex stopMu;
  std::condition_variable_any stopCv;
  std::jthread flusher;
};

}  // namespace kivoCloud::centralLogging
