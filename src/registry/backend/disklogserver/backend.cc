// The log side of the disk store: creation, entries, services and followers.
#include "registry/backend/disklogserver/backend.h"

#include <sys/stat.h>

#include <filesystem>

#include "klog/klog.h"
#include "platform/fmt/fmt.h"
#include "platform/path/path.h"
#include "platform/tail/tail.h"

namespace disklogserver {
namespace {

namespace centralLogging = kivoCloud::centralLogging;

// A stream starts at most this far before the end of the current file.
constexpr int64_t kTailStartBack = 1 << 20;

// Turns each line from a tail::Tail into a common::Line, keeping its text and time.
class TailLines : public common::LineSource {
 public:
  explicit TailLines(std::unique_ptr<tail::Tail> t) : tail_(std::move(t)) {}
  std::optional<common::Line> Next(const context::Context& ctx) override {
    auto line = tail_->Next(ctx);
    // No line from the tail ends this source too.
    if (!line) return std::nullopt;
    return common::Line{std::move(line->Text), line->time};
  }

 private:
  std::unique_ptr<tail::Tail> tail_;
};

}  // namespace

// Nests the log directory inside the files directory: basePath "/srv", filesDirName "files" and
// logDirName "logs" give "/srv/files/logs". It is created with its parents if missing. One
// LogWriter is shared by the backend and its server.
errors::Result<std::unique_ptr<Backend>> NewBackend(const std::string& basePath,
                                                    const std::string& logDirName,
                                                    const std::string& filesDirName,
                                                    centralLogging::LogWriterOptions options,
                                                    centralLogging::NowFunc now) {
  std::string filesDir = path::Join({basePath, filesDirName});
  std::string logDir = path::Join({filesDir, logDirName});
  klog::Info("basePath " + basePath);
  klog::Info("filesDir " + filesDir);
  klog::Info("logDir " + logDir);
  std::error_code ec;
  // If exists itself fails, it reports false, and creation is tried; only a creation error stops
  // construction.
  if (!std::filesystem::exists(logDir, ec)) {
    std::filesystem::create_directories(logDir, ec);
    if (ec) {
      return std::unexpected(
          fmt::Errorf("failed to create log directory %s: %w", logDir, errors::New(ec.message())));
    }
  }
  auto writer = std::make_shared<centralLogging::LogWriter>(logDir, options, std::move(now));
  return std::make_unique<Backend>(logDir, filesDir, std::move(writer));
}

Backend::Backend(std::string logDir, std::string filesDir,
                 std::shared_ptr<centralLogging::LogWriter> writer)
    : logDir(std::move(logDir)), filesDir(std::move(filesDir)), writer(writer), server(writer) {
  // The server runs on its own thread; an error from Start is logged and never reaches the caller.
  loop = std::jthread([this] {
    if (errors::Error err = server.Start()) klog::Errorf("failed to start server: %s", err);
  });
}

Backend::~Backend() {
  // The server is closed before the thread is joined, so the thread running Start has been told to
  // stop before the destructor waits on it.
  server.Close();
  if (loop.joinable()) loop.join();
}

errors::Error Backend::IncomingMessage(std::shared_ptr<const centralLogging::Formatable> entry) {
  return server.IncomingMessage(std::move(entry));
}

std::vector<std::string> Backend::ListServices() {
  std::vector<std::string> services;
  std::error_code ec;
  // A listing error ends the loop, and the services found so far are returned.
  for (std::filesystem::directory_iterator it(logDir, ec), end; !ec && it != end;
       it.increment(ec)) {
    std::string name = it->path().filename().string();
    std::error_code type_ec;
    // Skips hidden names, non-directories and symlinks; the symlink check is needed because
    // is_directory follows links. A type query that fails counts as false.
    if (name.starts_with(".") || !it->is_directory(type_ec) || it->is_symlink(type_ec)) continue;
    // A directory named "api.log" is listed as the service "api".
    if (name.ends_with(".log")) name.resize(name.size() - 4);
    services.push_back(std::move(name));
  }
  std::sort(services.begin(), services.end());
  return services;
}

errors::Result<std::unique_ptr<common::LineSource>> Backend::Tail(const std::string& service) {
  auto paths = centralLogging::ServiceDir(logDir, service);
  if (!paths) return std::unexpected(paths.error());
  const auto& [dir, base] = *paths;
  tail::Config config;
  // The stream starts kTailStartBack bytes before the current end of <dir>/<base>.log.
  config.Offset = -kTailStartBack;
  config.Whence = io::Whence::kEnd;
  auto t = tail::Tail::File(path::Join({dir, base + ".log"}), config);
  if (!t) return std::unexpected(t.error());
  return std::make_unique<TailLines>(std::move(*t));
}

}  // namespace disklogserver
