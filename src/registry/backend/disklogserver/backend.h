// The disk store of the log server and the file server: log files per service under the log
// root (written by a LogWriter through a MessagesServer's single write loop) and plain files
// under the files root. Thread-safe.
#pragma once

#include <memory>
#include <string>
#include <thread>

#include "kivoCloud/centralLogging/log_writer.h"
#include "kivoCloud/centralLogging/messages_server.h"
#include "registry/fileslogsloader/loader.h"

namespace disklogserver {

class Backend : public fileslogsloader::LogsAndFilesBackend {
 public:
  // Use NewBackend.
  Backend(std::string logDir, std::string filesDir,
          std::shared_ptr<kivoCloud::centralLogging::LogWriter> writer);
  // Ends the write loop once the queue is written, then the writer.
  ~Backend() override;

  const std::string& LogDir() const { return logDir; }
  const std::string& FilesDir() const { return filesDir; }

  errors::Error IncomingMessage(
      std::shared_ptr<const kivoCloud::centralLogging::Formatable> entry) override;
  std::vector<std::string> ListServices() override;
  errors::Result<std::unique_ptr<common::LineSource>> Tail(const std::string& service) override;
  errors::Error Compress(const context::Context& ctx, const std::string& service,
                         io::Writer& out) override;

  errors::Result<int64_t> GetFreeSpace() override;
  errors::Result<bool> IsDirectory(const std::string& path) override;
  errors::Result<std::vector<file_server::FileInfo>> ListFiles(const std::string& path) override;
  errors::Result<file_server::OpenedFile> OpenFile(const std::string& path) override;
  errors::Result<std::unique_ptr<io::WriteCloser>> OpenFileForWriting(const std::string& path,
                                                                      int flags) override;
  errors::Error RemoveFile(const std::string& path) override;

 private:
  // The full path of a files-root-relative path; refuses ".." elements and control characters.
  errors::Result<std::string> filePath(const std::string& path) const;
  // Whether a full path is the log root or lies under it, by its name or through symbolic links.
  bool inLogStore(const std::string& full) const;

  const std::string logDir;
  const std::string filesDir;
  std::shared_ptr<kivoCloud::centralLogging::LogWriter> writer;
  kivoCloud::centralLogging::MessagesServer server;
  std::jthread loop;
};

// The store under basePath: files root basePath + filesDirName, log root files root +
// logDirName (created when missing); starts the write loop and the writer's flush task.
// now is the writer's clock.
errors::Result<std::unique_ptr<Backend>> NewBackend(
    const std::string& basePath, const std::string& logDirName, const std::string& filesDirName,
    kivoCloud::centralLogging::LogWriterOptions options,
    kivoCloud::centralLogging::NowFunc now = kivoCloud::centralLogging::SystemNow);

}  // namespace disklogserver
