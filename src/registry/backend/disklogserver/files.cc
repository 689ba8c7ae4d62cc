// The file side of the disk store: plain files under the files root.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "platform/fmt/fmt.h"
#include "platform/fsutil/fsutil.h"
#include "platform/path/path.h"
#include "registry/backend/disk/disk_provider.h"
#include "registry/backend/disk/file_wrapper.h"
#include "registry/backend/disklogserver/backend.h"
#include "registry/file_server/names.h"
#include "registry/utils/path.h"

namespace disklogserver {
namespace {

using fsutil::ModTime;
using fsutil::SysError;

// A failed system call on a files-root path: an InvalidNameError for a name longer than the file
// system allows, else disk::NewPathError's (storage::ErrNoSpace beside a full disk or quota).
errors::Error FileError(std::string op, const std::string& path, int err) {
  // ENAMETOOLONG becomes an InvalidNameError carrying kNameTooLong, which the file routes answer
  // with 400 rather than as a server error.
  if (err == ENAMETOOLONG) {
    return errors::Make<file_server::InvalidNameError>(path,
                                                       std::string(file_server::kNameTooLong));
  }
  // Every other errno, including ENOSPC and EDQUOT, goes through disk::NewPathError under the
  // caller's relative path.
  return disk::NewPathError(std::move(op), path, err);
}

// Whether path is root or lies under it (both clean, or both canonical).
bool Within(const std::string& path, const std::string& root) {
  // The root is compared with a trailing slash, so a sibling that shares its prefix does not
  // match. Example: with root "/f/logs", "/f/logs2/a" is tested against "/f/logs/" and fails,
  // while "/f/logs/a" passes.
  return path == root || path.starts_with(root.ends_with('/') ? root : root + "/");
}

}  // namespace

// The ".." check runs before the control-character check, so a path failing both gets the ".."
// error. Only a path that passes both is joined under filesDir.
errors::Result<std::string> Backend::filePath(const std::string& path) const {
  if (utils::ContainsDotDot(path)) return std::unexpected(errors::New("contains too many dots"));
  if (errors::Error err = file_server::CheckPath(path)) return std::unexpected(err);
  return path::Join({filesDir, path});
}

bool Backend::inLogStore(const std::string& full) const {
  // This is the quick test by name: a path written plainly under the log root needs no file system
  // access.
  if (Within(full, logDir)) return true;
  // Symbolic links on the way (the service's link among them) count where they lead.
  std::error_code ec;
  // weakly_canonical resolves the part of the path that exists and keeps the rest as written. A
  // file not yet created under a linked directory therefore still resolves to the link's target. A
  // resolving error counts as outside the log store.
  std::filesystem::path real = std::filesystem::weakly_canonical(full, ec);
  if (ec) return false;
  // The log root is canonicalized too, so Within compares two canonical paths, as it requires.
  std::filesystem::path realLog = std::filesystem::weakly_canonical(logDir, ec);
  return !ec && Within(real.string(), realLog.string());
}

errors::Result<int64_t> Backend::GetFreeSpace() {
  struct statvfs st;
  if (::statvfs(filesDir.c_str(), &st) != 0) {
    return std::unexpected(SysError("statfs", filesDir, errno));
  }
  // f_bavail counts blocks free to unprivileged callers, and f_frsize is the block size. Both are
  // widened before multiplying. Example: 1000 blocks of 4096 bytes give 4096000.
  return static_cast<int64_t>(st.f_bavail) * static_cast<int64_t>(st.f_frsize);
}

errors::Result<bool> Backend::IsDirectory(const std::string& path) {
  auto full = filePath(path);
  if (!full) return std::unexpected(full.error());
  struct stat st;
  if (::stat(full->c_str(), &st) != 0) {
    // A missing entry, or a component that is not a directory, answers false rather than an error.
    if (errno == ENOENT || errno == ENOTDIR) return false;
    return std::unexpected(FileError("stat", path, errno));
  }
  return S_ISDIR(st.st_mode);
}

errors::Result<std::vector<file_server::FileInfo>> Backend::ListFiles(const std::string& path) {
  auto full = filePath(path);
  if (!full) return std::unexpected(full.error());
  auto names = fsutil::ReadDirNames(*full);
  if (!names) return std::unexpected(names.error());
  std::vector<file_server::FileInfo> files;
  for (std::string& name : *names) {
    struct stat st;
    std::string entry = path::Join({*full, name});
    // lstat does not follow links, so a link to a directory lists as not a directory, with the
    // link's own size. An entry that vanishes after the names are read fails the whole listing.
    if (::lstat(entry.c_str(), &st) != 0) {
      return std::unexpected(SysError("lstat", path::Join({path, name}), errno));
    }
    files.push_back({.Name = std::move(name),
                     .IsDir = S_ISDIR(st.st_mode),
                     .Size = static_cast<int64_t>(st.st_size),
                     .ModTime = ModTime(st)});
  }
  // Newest entries come first. The sort is stable, so entries with equal times keep the order
  // ReadDirNames gave.
  std::stable_sort(files.begin(), files.end(),
                   [](const auto& a, const auto& b) { return a.ModTime > b.ModTime; });
  return files;
}

errors::Result<file_server::OpenedFile> Backend::OpenFile(const std::string& path) {
  auto full = filePath(path);
  if (!full) return std::unexpected(full.error());
  struct stat st;
  // stat follows links, so a link to a regular file is served as that file.
  if (::stat(full->c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) {
      return std::unexpected(fmt::Errorf("not found: %s", path));
    }
    return std::unexpected(
        fmt::Errorf("error opening file: %s, %w", path, SysError("stat", path, errno)));
  }
  // A directory is refused before anything is opened.
  if (S_ISDIR(st.st_mode)) return std::unexpected(fmt::Errorf("%s is a directory", path));
  int fd = ::open(full->c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return std::unexpected(
        fmt::Errorf("error opening file: %s, %w", path, SysError("open", path, errno)));
  }
  // fstat on the open descriptor dates the file actually opened. If it fails, the time is zeroed
  // rather than failing the open.
  if (::fstat(fd, &st) != 0) st.st_mtim = {};
  return file_server::OpenedFile{std::make_unique<disk::FileWrapper>(fd, *full, ""), ModTime(st)};
}

errors::Result<std::unique_ptr<io::WriteCloser>> Backend::OpenFileForWriting(
    const std::string& path, int flags) {
  auto full = filePath(path);
  if (!full) return std::unexpected(full.error());
  // The log-store test comes before create_directories, so no directory is made inside the log
  // store.
  if (inLogStore(*full)) return std::unexpected(errors::Make<file_server::LogStorePathError>(path));
  std::string parent = std::filesystem::path(*full).parent_path().string();
  std::error_code ec;
  // create_directories does not fail when the parents already exist.
  std::filesystem::create_directories(parent, ec);
  if (ec) {
    // The error names the caller's relative parent directory, not the full path.
    std::string rel = std::filesystem::path(path).parent_path().string();
    return std::unexpected(
        fmt::Errorf("failed to create directory %q: %w", rel, FileError("mkdir", rel, ec.value())));
  }
  // O_CREAT is always added to the caller's flags. The mode 0660 is further reduced by the process
  // umask.
  int fd = ::open(full->c_str(), flags | O_CREAT | O_CLOEXEC, 0660);
  if (fd < 0) return std::unexpected(FileError("open", path, errno));
  return std::make_unique<disk::FileWrapper>(fd, *full, "");
}

errors::Error Backend::RemoveFile(const std::string& path) {
  auto full = filePath(path);
  if (!full) return full.error();
  // unlink removes no directory, so a directory path fails here.
  if (::unlink(full->c_str()) != 0) return FileError("remove", path, errno);
  return {};
}

}  // namespace disklogserver
