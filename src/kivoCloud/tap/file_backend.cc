/*
 * Keeps the exchange's state on disk. Keys go to a versioned::Store rooted at the base path, which
 * keeps two versions per id. Each challenge goes to basePath/tokens/<id>/<SHA-256 hex of the
 * challenge>, and the file holds its expiry as RFC3339Nano text. CreateToken writes that file
 * exclusively, and ValidateToken consumes it by renaming it before it reads the expiry. Each id
 * passes versioned::CheckName before any file operation.
 */
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>

#include "kivoCloud/tap/backend.h"
#include "klog/klog.h"
#include "platform/crypto/sha256.h"
#include "platform/fmt/fmt.h"
#include "platform/json/writer.h"
#include "platform/timefmt/saturate.h"
#include "platform/timefmt/timefmt.h"

namespace kivoCloud::tap {

namespace fs = std::filesystem;

namespace {

// Versions of a key kept after a save.
constexpr size_t kKeepKeyVersions = 2;

errors::Error PathError(std::string_view op, const std::string& path, const std::error_code& ec) {
  return errors::New(fmt::Sprintf("%s %s: %s", op, path, ec.message()));
}

// A challenge file's expiry.
errors::Result<Time> ReadExpiry(const std::string& path) {
  auto text = versioned::ReadFile(path);
  if (!text) return std::unexpected(fmt::Errorf("failed reading token file: %w", text.error()));
  auto when = timefmt::Parse(*text);
  if (!when) return std::unexpected(fmt::Errorf("failed parsing expiry time: %w", when.error()));
  return *when;
}

}  // namespace

FileBackend::FileBackend(const std::string& basePath)
    : baseKeyPath(basePath),
      baseTokenPath(basePath + "/tokens"),
      keys(basePath, kKeepKeyVersions) {}

errors::Result<std::shared_ptr<FileBackend>> FileBackend::New(const std::string& basePath) {
  std::error_code ec;
  fs::create_directories(basePath, ec);
  if (ec) {
    return std::unexpected(errors::New(fmt::Sprintf(
        "NewFileBackend: could not create base path %s. error: %s", basePath, ec.message())));
  }
  std::string tokens = basePath + "/tokens";
  fs::create_directories(tokens, ec);
  if (ec) {
    return std::unexpected(errors::New(fmt::Sprintf(
        "NewFileBackend: could not create base token path %s. error: %s", tokens, ec.message())));
  }
  // This uses new rather than make_shared because the constructor is private.
  std::shared_ptr<FileBackend> backend(new FileBackend(basePath));
  // Expired challenges are swept only here. One that expires later stays on disk until it is
  // consumed or until the next New.
  backend->cleanExpiredTokens();
  return backend;
}

errors::Result<std::optional<AuthKey>> FileBackend::GetKey(const std::string& id) {
  if (auto err = versioned::CheckName(id)) return std::unexpected(err);
  std::error_code ec;
  if (!fs::exists(keys.RecordPath(id), ec)) {
    klog::Errorf("Get: tap key %s path does not exist", id);
    return std::nullopt;
  }
  auto newest = keys.Newest(id);
  if (!newest) return std::unexpected(newest.error());
  // Newest finding no version also gives nullopt. The second exists check only decides whether to
  // log that the record vanished meanwhile.
  if (!*newest) {
    if (!fs::exists(keys.RecordPath(id), ec)) {
      klog::Infof("Get: looks like the dir for key %s has been removed mid-getting", id);
    }
    return std::nullopt;
  }
  auto text = versioned::ReadFile(**newest);
  if (!text) return std::unexpected(text.error());
  auto key = AuthKey::Parse(*text);
  if (!key) return std::unexpected(key.error());
  return *key;
}

errors::Error FileBackend::SetKey(const AuthKey& key) {
  if (auto err = versioned::CheckName(key.Id)) return err;
  if (auto err = keys.Save(key.Id, json::Marshal(key))) {
    if (errors::As<versioned::DirError>(err))
      return fmt::Errorf("failed creating key directory: %w", err);
    return err;
  }
  // Pruning runs only after a successful save, so its failure is just logged: the new key is
  // already stored and the call still succeeds.
  if (auto err = keys.Prune(key.Id)) {
    if (errors::As<versioned::RemoveError>(err)) {
      klog::Warningf("failed removing old tap key for %s", key.Id);
    } else {
      klog::Errorf("%s", err);
    }
  }
  return {};
}

errors::Error FileBackend::UpdateKey(const AuthKey& key) {
  auto existing = GetKey(key.Id);
  if (!existing) return existing.error();
  if (!*existing) return errors::New(fmt::Sprintf("key %s does not exist", key.Id));
  return SetKey(key);
}

errors::Error FileBackend::DeleteKey(const std::string& id) {
  if (auto err = versioned::CheckName(id)) return err;
  return keys.Remove(id);
}

errors::Error FileBackend::CreateToken(const std::string& id, const std::string& challenge,
                                       std::chrono::nanoseconds lifetime) {
  std::string dir = baseTokenPath + "/" + id;
  std::error_code ec;
  if (auto err = versioned::CheckName(id)) {
    return fmt::Errorf("create token for id %q failed: could not create token id directory: %w", id,
                       err);
  }
  // create_directory counts on New having made baseTokenPath. An id directory that already exists
  // is not an error.
  fs::create_directory(dir, ec);  // mode 0777 before the umask
  if (ec) {
    return fmt::Errorf("create token for id %q failed: could not create token id directory: %w", id,
                       PathError("mkdir", dir, ec));
  }
  // Naming the file by the challenge's hash keeps the challenge out of the file system, and
  // ValidateToken can find the file from the challenge alone.
  std::string path = dir + "/" + crypto::Sha256Hex(challenge);
  auto expiry = timefmt::Add(std::chrono::system_clock::now(), lifetime);
  std::string text = timefmt::RFC3339Nano(expiry);
  // O_EXCL: a challenge already pending is never overwritten.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0777);
  // An existing file means this challenge is already pending for the id. It is reported without
  // touching that file.
  if (fd < 0 && errno == EEXIST) return errors::New("token already exists");
  bool written =
      fd >= 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  // errno is saved before close can change it, so a failed write reports its own cause. A failed
  // close replaces it only when the write succeeded.
  int saved = errno;
  if (fd >= 0 && ::close(fd) != 0 && written) {
    written = false;
    saved = errno;
  }
  if (!written) {
    // A file that was partly written or failed to close is removed, so no cut-off expiry stays
    // behind.
    if (fd >= 0) ::unlink(path.c_str());
    return fmt::Errorf("failed creating token for id %q: could not write token file: %w", id,
                       PathError("write", path, std::error_code(saved, std::generic_category())));
  }
  return {};
}

errors::Result<bool> FileBackend::ValidateToken(const std::string& id,
                                                const std::string& challenge) {
  if (versioned::CheckName(id)) return false;
  std::string dir = baseTokenPath + "/" + id;
  std::string name = crypto::Sha256Hex(challenge);
  std::string path = dir + "/" + name;
  std::string consumed = dir + "/.tmp." + name;
  // The rename consumes the challenge: of concurrent shakes only one finds the file.
  if (::rename(path.c_str(), consumed.c_str()) != 0) {
    // ENOENT means no pending challenge: it was never created, another call already consumed it,
    // or it was swept as expired.
    if (errno == ENOENT) return false;
    std::error_code ec(errno, std::generic_category());
    return std::unexpected(
        fmt::Errorf("failed validating token for id %q: failed renaming token file: %w", id,
                    PathError("rename", path, ec)));
  }
  // The renamed file is removed whether or not its expiry could be read, so each challenge can be
  // tried only once.
  auto expiry = ReadExpiry(consumed);
  if (::unlink(consumed.c_str()) != 0) {
    klog::Warningf("failed removing tmp token file %s: %s", consumed, std::strerror(errno));
  }
  if (!expiry) {
    return std::unexpected(
        fmt::Errorf("failed parsing token file for id %q: %w", id, expiry.error()));
  }
  // The check is inclusive: a challenge validated exactly at its expiry still passes.
  return std::chrono::system_clock::now() <= *expiry;
}

void FileBackend::cleanExpiredTokens() {
  klog::Infof("cleaning expired TAP tokens");
  std::error_code ec;
  fs::directory_iterator ids(baseTokenPath, ec);
  if (ec) {
    klog::Errorf("failed reading token directory: %s", PathError("open", baseTokenPath, ec));
    return;
  }
  auto now = std::chrono::system_clock::now();
  for (const auto& id : ids) {
    fs::directory_iterator files(id.path(), ec);
    if (ec) {
      klog::Errorf("failed reading token directory: %s", PathError("open", id.path(), ec));
      continue;
    }
    for (const auto& file : files) {
      std::string path = file.path().string();
      auto expiry = ReadExpiry(path);
      if (!expiry) {
        klog::Errorf("failed parsing ttl: %s", expiry.error());
        continue;
      }
      // Only files past their expiry are removed, and unreadable ones stay in place. remove
      // returning false with no ec means the file was already gone.
      if (now > *expiry && !fs::remove(path, ec) && ec) {
        klog::Errorf("failed removing expired token file %s: %s", path, ec.message());
      }
    }
  }
}

}  // namespace kivoCloud::tap
