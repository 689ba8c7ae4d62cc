/*
 * Each record is a directory of version files named by the save time in nanoseconds, so the newest
 * is the last in Versions' order. Every file goes in through WriteFileAtomic: it is written under
 * a .tmp- name, synced and renamed into place, so a reader sees a version whole or not at all. A
 * new record is built as a temporary directory holding its first version and then renamed to the
 * record's path. Newest, Prune and Remove work on one record; List names what lies in base_,
 * skipping temporary names.
 */
#include "platform/versioned/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include "platform/fmt/fmt.h"
#include "platform/path/name.h"

namespace versioned {

const errors::Error ErrNotDirectory = errors::New("not a directory");

namespace fs = std::filesystem;

namespace {

constexpr fs::perms kMode = fs::perms::all;  // 0777, the umask applies

// Version files are named by digits only; anything else (a temporary file) is no version.
bool IsVersionName(const std::string& name) {
  return !name.empty() &&
         std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The version file names of a record directory, oldest first.
errors::Result<std::vector<std::string>> Versions(const std::string& dir) {
  std::error_code ec;
  std::vector<std::string> names;
  // The loop stops at the first error; ec then holds it, and the names gathered so far are
  // dropped.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (IsVersionName(name)) names.push_back(std::move(name));
  }
  if (ec) return std::unexpected(fmt::Errorf("failed reading directory %s: %s", dir, ec.message()));
  // Equal lengths for the present era; a shorter name is an older time.
  std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    // Example: "999" sorts before "1000", which a plain string comparison would reverse.
    return a.size() != b.size() ? a.size() < b.size() : a < b;
  });
  return names;
}

errors::Error SystemError(const std::string& what) {
  return fmt::Errorf("%s: %s", what, std::strerror(errno));
}

constexpr std::string_view kTempPrefix = ".tmp-";

// A name no other save of this or another process uses, that is no version and no record.
std::string TempName() {
  // The counter separates names made in one clock tick by threads of this process; the pid
  // separates processes.
  static std::atomic<uint64_t> sequence{0};
  auto now = std::chrono::system_clock::now().time_since_epoch().count();
  return fmt::Sprintf("%s%d-%d-%d", kTempPrefix, now, getpid(), sequence.fetch_add(1));
}

// Writes data into dir as a new version named by the save time.
errors::Error WriteVersionFile(const std::string& dir, const std::string& data) {
  auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  return WriteFileAtomic(dir + "/" + std::to_string(now.count()), data);
}

}  // namespace

bool ValidName(std::string_view name) {
  // Any ".." inside the name is refused too, so "a..b" fails even where path::IsName accepts it.
  return path::IsName(name) && name.find("..") == std::string_view::npos;
}

errors::Error CheckName(const std::string& name) {
  if (ValidName(name)) return {};
  if (name.find('/') != std::string::npos || name.find("..") != std::string::npos) {
    return errors::New("name contains .. or /");
  }
  return fmt::Errorf("invalid name %q", name);
}

Store::Store(std::string base, size_t keep) : base_(std::move(base)), keep_(keep) {
  std::error_code ignored;  // a base that cannot be made shows in every later call
  fs::create_directories(base_, ignored);
}

errors::Result<std::vector<std::string>> Store::List() const {
  std::error_code ec;
  std::vector<std::string> names;
  for (fs::directory_iterator it(base_, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    // Directories of records still being built are skipped; anything else, plain files included,
    // is listed.
    if (!name.starts_with(kTempPrefix)) names.push_back(std::move(name));
  }
  // A base that does not exist lists as empty.
  if (ec == std::errc::no_such_file_or_directory) return std::vector<std::string>{};
  if (ec)
    return std::unexpected(fmt::Errorf("failed reading directory %s: %s", base_, ec.message()));
  std::sort(names.begin(), names.end());
  return names;
}

errors::Result<std::optional<std::string>> Store::Newest(const std::string& name) const {
  if (errors::Error err = CheckName(name)) return std::unexpected(err);
  std::string dir = RecordPath(name);
  std::error_code ec;
  fs::file_status status = fs::status(dir, ec);
  if (status.type() == fs::file_type::not_found) return std::nullopt;
  if (ec) return std::unexpected(fmt::Errorf("failed to stat %s: %s", dir, ec.message()));
  if (!fs::is_directory(status))
    return std::unexpected(fmt::Errorf("%s: %w", dir, ErrNotDirectory));
  auto versions = Versions(dir);
  if (!versions) {
    if (!fs::exists(dir, ec)) return std::nullopt;  // removed meanwhile
    return std::unexpected(versions.error());
  }
  if (versions->empty()) return std::nullopt;
  // The answer is the path of the newest version file, not its content.
  return dir + "/" + versions->back();
}

errors::Error Store::Save(const std::string& name, const std::string& data) const {
  if (errors::Error err = CheckName(name)) return err;
  std::string dir = RecordPath(name);
  std::error_code ec;
  // The base is made on every save, so a base removed since construction comes back.
  fs::create_directories(base_, ec);
  if (ec) return errors::Make<DirError>(base_, errors::New(ec.message()));
  fs::file_status status = fs::status(dir, ec);
  if (status.type() == fs::file_type::not_found) {
    // A new record appears with its first version in it.
    std::string temp = base_ + "/" + TempName();
    // The record's directory is filled under a temporary name that List skips.
    if (::mkdir(temp.c_str(), 0777) != 0) {
      return errors::Make<DirError>(temp, errors::New(std::strerror(errno)));
    }
    errors::Error err = WriteVersionFile(temp, data);
    // Renaming onto the record fails when another save has already made it with a version inside;
    // this save then adds its own version there.
    if (!err && ::rename(temp.c_str(), dir.c_str()) == 0) return {};
    fs::remove_all(temp, ec);
    if (err) return err;
    status = fs::status(dir, ec);  // another save made the record meanwhile
  }
  if (!fs::is_directory(status)) {
    // With ec set, status itself failed; otherwise something other than a directory holds the
    // name.
    return errors::Make<DirError>(dir, ec ? errors::New(ec.message()) : ErrNotDirectory);
  }
  return WriteVersionFile(dir, data);
}

std::string DirError::Message() const { return fmt::Sprintf("%s: %s", Path, Cause.Message()); }

std::string RemoveError::Message() const { return fmt::Sprintf("%s: %s", Path, Cause.Message()); }

errors::Error Store::Prune(const std::string& name) const {
  if (errors::Error err = CheckName(name)) return err;
  std::string dir = RecordPath(name);
  auto versions = Versions(dir);
  if (!versions) return versions.error();
  // With keep_ 3 and five versions, i runs over 0 and 1, removing the two oldest; keep_ 0 removes
  // all of them.
  for (size_t i = 0; i + keep_ < versions->size(); ++i) {
    std::string path = dir + "/" + (*versions)[i];
    std::error_code ec;
    // A version that is already gone (false with no ec) is not an error.
    if (!fs::remove(path, ec) && ec) {
      return errors::Make<RemoveError>(path, errors::New(ec.message()));
    }
  }
  return {};
}

errors::Error Store::Remove(const std::string& name) const {
  if (errors::Error err = CheckName(name)) return err;
  std::error_code ec;
  fs::remove_all(RecordPath(name), ec);
  // A record that is already gone counts as removed.
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return fmt::Errorf("failed to remove %s: %s", RecordPath(name), ec.message());
  }
  return {};
}

errors::Error WriteFileAtomic(const std::string& path, const std::string& data) {
  // The temporary file sits in the target's directory, so rename moves it within one file system.
  std::string temp = fs::path(path).parent_path().string() + "/" + TempName();
  // O_EXCL makes creation fail rather than write into an existing file of the same name.
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return SystemError("failed to create " + temp);
  size_t done = 0;
  // write may take fewer bytes than asked, hence the loop; on EINTR the same write is tried again.
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      errors::Error err = SystemError("failed to write " + temp);
      ::close(fd);
      ::unlink(temp.c_str());
      return err;
    }
    done += static_cast<size_t>(n);
  }
  // The data is synced before the rename, and a failed close counts as a failed write.
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    errors::Error err = SystemError("failed to write " + temp);
    ::unlink(temp.c_str());
    return err;
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    errors::Error err = SystemError("failed to rename " + temp);
    ::unlink(temp.c_str());
    return err;
  }
  return {};
}

errors::Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(SystemError("open " + path));
  std::ostringstream text;
  text << in.rdbuf();
  // bad() marks a failed read; an empty file gives an empty string.
  if (in.bad()) return std::unexpected(SystemError("read " + path));
  return text.str();
}

}  // namespace versioned
