/*
 * Keeps each session as a JSON file at basePath/<user name>/<session id>, read and written through
 * the versioned helpers. Names pass versioned::ValidName before they become path parts. GetSession
 * and DeleteSession stat the path first, so a missing file is logged rather than failing.
 * CleanExpiredSessions walks every user directory, parses each file and deletes expired sessions
 * through DeleteSession. fileBackend is reachable only through NewFileBackend, which makes the
 * base directory exist first.
 */
#include <filesystem>

#include "kivoCloud/auth/authentication/authenticators/sessions/backends/backends.h"
#include "klog/klog.h"
#include "platform/fmt/fmt.h"
#include "platform/json/decode.h"
#include "platform/json/writer.h"
#include "platform/versioned/store.h"

namespace kivoCloud::auth::authentication::authenticators::sessions::backends {

namespace fs = std::filesystem;

namespace {

// Formats a filesystem error code as "<op> <path>: <message>"; for example, op "remove" gives
// "remove <path>: " followed by the text of ec.
errors::Error SystemError(const std::error_code& ec, std::string_view op, const std::string& path) {
  return errors::New(fmt::Sprintf("%s %s: %s", op, path, ec.message()));
}

class fileBackend : public SessionBackend {
 public:
  explicit fileBackend(std::string basePath) : basePath(std::move(basePath)) {}

  errors::Error CleanExpiredSessions() override;
  errors::Error DeleteSession(const types::Session& session) override;
  errors::Error DeleteUserSessions(const std::string& userName) override;
  std::optional<types::Session> GetSession(const types::AuthPayload& payload) override;
  errors::Error StoreSession(const types::Session& session) override;

 private:
  // Reads and decodes one session file. Any read, JSON or field error is logged and yields
  // nullopt, so callers cannot tell a corrupt file from a missing one.
  std::optional<types::Session> fileToSession(const std::string& path);
  std::string sessionPath(const std::string& user, const std::string& id) const {
    return basePath + "/" + user + "/" + id;
  }

  std::string basePath;
};

std::optional<types::Session> fileBackend::fileToSession(const std::string& path) {
  auto text = versioned::ReadFile(path);
  if (!text) {
    klog::Errorf("fileToSession: failed to read session file: %s", text.error());
    return std::nullopt;
  }
  auto doc = json::Decode(*text);
  // Folds a JSON syntax error into the same expected type as a field error, so both reach the
  // single log line below.
  auto session = doc ? types::Session::FromJSON(*doc) : std::unexpected(doc.error());
  if (!session) {
    klog::Errorf("fileToSession: failed to convert json file: %s", session.error());
    return std::nullopt;
  }
  return *session;
}

std::optional<types::Session> fileBackend::GetSession(const types::AuthPayload& payload) {
  if (auto v = klog::V(4)) v.Infof("File: Getting session %s", payload.SessionId);
  if (!versioned::ValidName(payload.UserName) || !versioned::ValidName(payload.SessionId))
    return std::nullopt;
  std::string path = sessionPath(payload.UserName, payload.SessionId);
  std::error_code ec;
  // The not_found type is tested before ec, so a missing file is treated as absent. Only other
  // stat failures reach the ec branch.
  auto status = fs::status(path, ec);
  if (status.type() == fs::file_type::not_found) {
    if (klog::V(2)) klog::Errorf("GetSession: user path %s does not exist", path);
    return std::nullopt;
  }
  if (ec) {
    klog::Errorf("GetSession: failed to get user path: %s", SystemError(ec, "stat", path));
    return std::nullopt;
  }
  return fileToSession(path);
}

errors::Error fileBackend::StoreSession(const types::Session& session) {
  if (auto v = klog::V(4)) v.Infof("File: Storing session %s", session.Id);
  if (!versioned::ValidName(session.User.Name) || !versioned::ValidName(session.Id)) {
    return errors::New(fmt::Sprintf("StoreSession: invalid session name %q", session.User.Name));
  }
  std::string dir = basePath + "/" + session.User.Name;
  std::error_code ec;
  // The user directory is made on the first store. create_directory makes only the last level, so
  // it relies on the base directory that NewFileBackend made.
  if (!fs::is_directory(dir, ec)) {
    fs::create_directory(dir, ec);  // mode 0777 before the umask
    if (ec) {
      return fmt::Errorf("StoreSession: could not create user dir: %w",
                         SystemError(ec, "mkdir", dir));
    }
  }
  // Written under a temporary name and renamed, so that a reader never sees half a session.
  return versioned::WriteFileAtomic(sessionPath(session.User.Name, session.Id),
                                    json::Marshal(session));
}

errors::Error fileBackend::DeleteSession(const types::Session& session) {
  if (auto v = klog::V(4)) v.Infof("File: Deletings session %s", session.Id);
  // An invalid name touches no file and still reports success, like a session that is already
  // gone.
  if (!versioned::ValidName(session.User.Name) || !versioned::ValidName(session.Id)) return {};
  std::string path = sessionPath(session.User.Name, session.Id);
  std::error_code ec;
  auto status = fs::status(path, ec);
  if (status.type() == fs::file_type::not_found) {
    klog::Errorf("DeleteSession: user path %s does not exist ", path);
    return {};
  }
  if (ec) {
    klog::Errorf("DeleteSession: failed to get user path: %s", SystemError(ec, "stat", path));
    return {};
  }
  // remove returns false without an error when the file vanished after the stat; that also counts
  // as success.
  if (!fs::remove(path, ec) && ec) return SystemError(ec, "remove", path);
  return {};
}

errors::Error fileBackend::DeleteUserSessions(const std::string& userName) {
  if (auto v = klog::V(4)) v.Infof("File: Deleting session for user %s", userName);
  if (!versioned::ValidName(userName)) return {};
  std::string dir = basePath + "/" + userName;
  std::error_code ec;
  // remove_all on a missing directory removes nothing and sets no error, so a user without
  // sessions is not a failure.
  fs::remove_all(dir, ec);
  if (ec) return SystemError(ec, "remove", dir);
  return {};
}

errors::Error fileBackend::CleanExpiredSessions() {
  if (klog::V(2)) klog::Infof("File: Cleaning expired sessions");
  std::error_code ec;
  fs::directory_iterator users(basePath, ec);
  // A missing base directory gets its own message; other open failures go through SystemError.
  if (ec == std::errc::no_such_file_or_directory) {
    return errors::New(fmt::Sprintf("base session path %s does not exist ", basePath));
  }
  if (ec) return SystemError(ec, "open", basePath);
  for (const auto& user : users) {
    std::string dir = user.path().string();
    // A user entry that cannot be opened as a directory, including a plain file in basePath, ends
    // the whole sweep with an error. Sessions already deleted stay deleted.
    fs::directory_iterator files(dir, ec);
    if (ec) {
      return fmt::Errorf("CleanExpiredSessions: failed to read read %s: %w", dir,
                         SystemError(ec, "open", dir));
    }
    for (const auto& file : files) {
      if (file.path().filename().string().starts_with(".")) continue;  // a file being written
      auto session = fileToSession(file.path().string());
      // Unreadable files are skipped, not deleted, so they stay on disk through every sweep.
      if (!session || !session->IsExpired()) continue;
      // Deletion failures are only logged so that one bad file does not stop the sweep; the sweep
      // still returns success.
      if (auto err = DeleteSession(*session)) {
        klog::Errorf("CleanExpiredSessions: failed to delete session %s: %s", session->Id, err);
      }
    }
  }
  return {};
}

}  // namespace

errors::Result<std::shared_ptr<SessionBackend>> NewFileBackend(const std::string& basePath) {
  std::error_code ec;
  // An existing base directory is reused as it is; otherwise every missing parent is created too.
  if (!fs::is_directory(basePath, ec)) {
    fs::create_directories(basePath, ec);
    if (ec) {
      return std::unexpected(errors::New(fmt::Sprintf(
          "NewFileBackend: could not create base path %s: %s", basePath, ec.message())));
    }
  }
  return std::make_shared<fileBackend>(basePath);
}

}  // namespace kivoCloud::auth::authentication::authenticators::sessions::backends
