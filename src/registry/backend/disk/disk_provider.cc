/*
 * Carries out the disk store's file operations on paths taken relative to BasePath, and turns
 * errno failures into PathError values. ENOENT surfaces as storage::NotFoundError, and full-disk
 * or quota errors also carry storage::ErrNoSpace. Every listing goes through readDir, which
 * filters entries, skips "." and ".." and sorts the names. Directories are removed by first
 * renaming them to a hidden name that starts with the process id and then deleting the tree, so
 * HiddenByOtherProcess can tell another process's leftovers from this one's. Syncs run only when
 * the provider was built durable.
 */
#include "registry/backend/disk/disk_provider.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "klog/klog.h"
#include "platform/fmt/fmt.h"
#include "platform/path/path.h"
#include "registry/backend/disk/flags.h"
#include "registry/storage/errors.h"

namespace disk {
namespace {

storage::Time FromTimespec(const timespec& ts) {
  return storage::Time(std::chrono::duration_cast<storage::Time::duration>(
      std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec)));
}

// Rounds toward negative infinity so tv_nsec stays in [0, 1e9). For -1.5 s, ns is -1500000000,
// giving sec -1 and rem -500000000, which is corrected to sec -2 and rem 500000000.
timespec ToTimespec(storage::Time t) {
  int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t sec = ns / 1'000'000'000;
  int64_t rem = ns % 1'000'000'000;
  if (rem < 0) {
    rem += 1'000'000'000;
    --sec;
  }
  return timespec{static_cast<time_t>(sec), static_cast<long>(rem)};
}

}  // namespace

std::string PathError::Message() const {
  return fmt::Sprintf("%s %s: %s", Op, Path, std::strerror(Errno));
}

// For a missing path, only the message is kept, as a NotFoundError. ENOSPC and EDQUOT give a
// TextError listing both the PathError and storage::ErrNoSpace, and any other errno gives the
// PathError itself.
errors::Error NewPathError(std::string op, std::string path, int err) {
  auto cause = errors::Make<PathError>(std::move(op), std::move(path), err);
  if (err == ENOENT) return errors::Make<storage::NotFoundError>(cause.Message());
  if (err == ENOSPC || err == EDQUOT) {
    return errors::Make<errors::TextError>(cause.Message(),
                                           std::vector<errors::Error>{cause, storage::ErrNoSpace});
  }
  return cause;
}

// Accepts both forms a missing path takes here: the NotFoundError that NewPathError makes, and a
// bare PathError with ENOENT.
bool IsNotExist(const errors::Error& err) {
  if (errors::As<storage::NotFoundError>(err)) return true;
  const PathError* path_error = errors::As<PathError>(err);
  return path_error != nullptr && path_error->Errno == ENOENT;
}

DiskProvider::DiskProvider(std::string base_path, storage::NowFunc now, bool durable,
                           std::shared_ptr<FileSystem> fs)
    : BasePath(std::move(base_path)), now_(std::move(now)), durable_(durable), fs_(std::move(fs)) {}

std::string DiskProvider::FullPath(std::string_view path) const {
  return path::Join({BasePath, path});
}

errors::Error DiskProvider::CreateDir(const context::Context&, std::string_view path) const {
  std::string full = FullPath(path);
  std::error_code ec;
  bool created = std::filesystem::create_directories(full, ec);
  if (ec) return NewPathError("mkdir", full, ec.value());
  // create_directories reports false when the directory already existed, and then nothing is
  // synced. Otherwise only the parent of the last path element is synced, which records the new
  // entry there.
  if (!created || !durable_) return {};
  std::string parent = std::filesystem::path(full).parent_path().string();
  if (fs_->SyncDir(parent) != 0) return NewPathError("sync", parent, errno);
  return {};
}

errors::Result<std::vector<std::string>> DiskProvider::ListDir(const context::Context&,
                                                               std::string_view dir,
                                                               bool dirs_only) const {
  std::string full = FullPath(dir);
  if (auto v = klog::V(7)) v.Info("Listing dir " + full);
  // Names that storage::Hidden accepts are left out, which keeps hidden retired and removing
  // directories out of template listings.
  return readDir(full, dirs_only, [](std::string_view name) { return !storage::Hidden(name); });
}

errors::Result<std::vector<std::string>> DiskProvider::ListFiles(const context::Context&,
                                                                 std::string_view dir,
                                                                 std::string_view suffix) const {
  std::string full = FullPath(dir);
  if (auto v = klog::V(7)) v.Info("Listing dir " + full);
  // Only the suffix is checked, so directories whose names end with it are listed too.
  return readDir(full, false, [suffix](std::string_view name) { return name.ends_with(suffix); });
}

errors::Result<std::vector<std::string>> DiskProvider::ListHidden(const context::Context&,
                                                                  std::string_view dir,
                                                                  std::string_view prefix) const {
  // Only directories are kept, and an empty prefix keeps every directory.
  return readDir(FullPath(dir), true,
                 [prefix](std::string_view name) { return name.starts_with(prefix); });
}

errors::Result<std::vector<std::string>> DiskProvider::readDir(
    const std::string& full, bool dirs_only,
    const std::function<bool(std::string_view)>& keep) const {
  DIR* d = ::opendir(full.c_str());
  if (d == nullptr) return std::unexpected(NewPathError("open", full, errno));
  std::vector<std::string> names;
  for (;;) {
    // errno is cleared first because readdir returns null both at the end and on error, and only
    // errno tells the two apart.
    errno = 0;
    dirent* entry = ::readdir(d);
    if (entry == nullptr) {
      if (errno != 0) {
        int err = errno;
        ::closedir(d);
        return std::unexpected(NewPathError("readdirent", full, err));
      }
      break;
    }
    std::string_view name = entry->d_name;
    if (name == "." || name == ".." || !keep(name)) continue;
    if (dirs_only) {
      bool is_dir = entry->d_type == DT_DIR;
      // When the file system leaves the entry type unknown, fstatat is asked without following
      // links. A symbolic link to a directory is therefore never kept, just as with DT_LNK.
      if (entry->d_type == DT_UNKNOWN) {
        struct stat st;
        is_dir = ::fstatat(::dirfd(d), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                 S_ISDIR(st.st_mode);
      }
      if (!is_dir) continue;
    }
    names.emplace_back(name);
  }
  if (::closedir(d) != 0) return std::unexpected(NewPathError("close", full, errno));
  std::sort(names.begin(), names.end());
  return names;
}

errors::Result<std::unique_ptr<FileWrapper>> DiskProvider::OpenFile(const context::Context&,
                                                                    std::string_view path,
                                                                    int flags) const {
  std::string full = FullPath(path);
  // Any failure of this first open, not only a missing file, falls through to creating the path
  // plus kUploadSuffix, truncated. The wrapper is then given both names.
  int fd = fs_->Open(full, flags | O_CLOEXEC, 0777);
  if (fd >= 0) return std::make_unique<FileWrapper>(fd, full, "", fs_, durable_);
  std::string tmp = full + std::string(storage::kUploadSuffix);
  fd = fs_->Open(tmp, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(NewPathError("open", tmp, errno));
  return std::make_unique<FileWrapper>(fd, full, tmp, fs_, durable_);
}

errors::Result<std::unique_ptr<storage::Stream>> DiskProvider::OpenReader(
    const context::Context&, std::string_view path) const {
  return readers_->Open(FullPath(path));
}

errors::Error DiskProvider::DeleteFile(const context::Context&, std::string_view dir,
                                       std::string_view name) const {
  std::string full = FullPath(path::Join({dir, name}));
  if (::unlink(full.c_str()) != 0) return NewPathError("remove", full, errno);
  return {};
}

errors::Error DiskProvider::DeleteDir(const context::Context&, std::string_view path) const {
  std::string full = FullPath(path);
  std::error_code ec;
  std::filesystem::remove_all(full, ec);
  // An ENOENT reported during removal is not treated as an error.
  if (ec && ec.value() != ENOENT) return NewPathError("remove", full, ec.value());
  return {};
}

std::pair<std::string, bool> DiskProvider::PathExists(const context::Context&,
                                                      std::string_view path) const {
  std::string full = FullPath(path);
  if (auto v = klog::V(5)) v.Info("checking if " + full + " exists");
  struct stat st;
  // Any stat failure other than ENOENT, such as a permission error, counts as the path existing.
  bool exists = ::stat(full.c_str(), &st) == 0 || errno != ENOENT;
  return {full, exists};
}

std::string HiddenName(std::string_view prefix) {
  static std::atomic<uint64_t> counter{0};
  // The name joins the prefix, the process id, the clock's tick count and a per-process counter
  // with '-'. The atomic counter keeps two names made in the same tick apart.
  return fmt::Sprintf("%s%d-%d-%d", prefix, ::getpid(),
                      std::chrono::system_clock::now().time_since_epoch().count(), ++counter);
}

bool HiddenByOtherProcess(std::string_view name, std::string_view prefix) {
  if (!name.starts_with(prefix)) return false;
  name.remove_prefix(prefix.size());
  // Compares the text between the prefix and the first '-' with this process's id. With pid 4321,
  // a name holding 4321 there is this process's own, while one holding 99 belongs to another
  // process.
  return name.substr(0, name.find('-')) != std::to_string(::getpid());
}

errors::Result<std::string> DiskProvider::Hide(const context::Context& ctx, std::string_view dir,
                                               std::string_view name,
                                               std::string_view prefix) const {
  std::string hidden = HiddenName(prefix);
  if (errors::Error err = Rename(ctx, dir, name, hidden)) return std::unexpected(err);
  return hidden;
}

errors::Error DiskProvider::RemoveDir(const context::Context& ctx, std::string_view dir,
                                      std::string_view name) const {
  // Renaming first means a tree is never half deleted under its visible name. If the process stops
  // during DeleteDir, the hidden name stays and ListRetired reports it as half removed. A missing
  // source counts as already removed.
  auto hidden = Hide(ctx, dir, name, kRemovingPrefix);
  if (!hidden) return IsNotExist(hidden.error()) ? errors::Error() : hidden.error();
  return DeleteDir(ctx, path::Join({dir, *hidden}));
}

errors::Error DiskProvider::Rename(const context::Context& ctx, std::string_view dir,
                                   std::string_view old_name, std::string_view new_name) const {
  std::string from = FullPath(path::Join({dir, old_name}));
  std::string to = FullPath(path::Join({dir, new_name}));
  // After a successful rename, the directory holding both names is synced when durable.
  if (fs_->Rename(from, to) != 0) return NewPathError("rename " + from, to, errno);
  return SyncDir(ctx, dir);
}

errors::Error DiskProvider::SyncDir(const context::Context&, std::string_view path) const {
  if (!durable_) return {};
  std::string full = FullPath(path);
  if (fs_->SyncDir(full) != 0) return NewPathError("sync", full, errno);
  return {};
}

errors::Error DiskProvider::SyncTree(const context::Context& ctx, std::string_view path) const {
  if (!durable_) return {};
  std::string full = FullPath(path);
  // Only the entries directly in path are synced, files and directories alike, and then path
  // itself. O_NOFOLLOW makes an entry that is a symbolic link fail the open.
  auto names = readDir(full, false, [](std::string_view) { return true; });
  if (!names) return names.error();
  for (const std::string& name : *names) {
    std::string file = path::Join({full, name});
    int fd = fs_->Open(file, O_RDONLY | O_NOFOLLOW | O_CLOEXEC, 0);
    if (fd < 0) return NewPathError("open", file, errno);
    int rc = fs_->Sync(fd);
    // errno is saved before Close, which could overwrite it.
    int err = errno;
    fs_->Close(fd);
    if (rc != 0) return NewPathError("sync", file, err);
  }
  return SyncDir(ctx, path);
}

errors::Error DiskProvider::Touch(const context::Context&, std::string_view path,
                                  storage::Time t) const {
  std::string full = FullPath(path);
  struct stat st;
  // A path that cannot be stat'ed is created empty, while an existing file keeps its content.
  if (::stat(full.c_str(), &st) != 0) {
    int fd = ::open(full.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return NewPathError("open", full, errno);
    ::close(fd);
  }
  // Both access and modification times are set to t.
  timespec times[2] = {ToTimespec(t), ToTimespec(t)};
  if (::utimensat(AT_FDCWD, full.c_str(), times, 0) != 0) {
    return NewPathError("chtimes", full, errno);
  }
  return {};
}

errors::Result<storage::Time> DiskProvider::ModTime(const context::Context&,
                                                    std::string_view path) const {
  std::string full = FullPath(path);
  struct stat st;
  if (::stat(full.c_str(), &st) != 0) return std::unexpected(NewPathError("stat", full, errno));
  return FromTimespec(st.st_mtim);
}

errors::Result<std::string> DiskProvider::ReadFile(const context::Context& ctx,
                                                   std::string_view path) const {
  auto file = OpenReader(ctx, path);
  if (!file) return std::unexpected(file.error());
  std::string content;
  char buf[4096];
  for (;;) {
    auto n = (*file)->Read(buf, sizeof buf);
    if (!n) return std::unexpected(n.error());
    // A read of 0 bytes ends the file, and any read error discards what was read.
    if (*n == 0) break;
    content.append(buf, *n);
  }
  return content;
}

std::shared_ptr<DiskProvider> GetDiskProvider() {
  // Built once, on the first call, as a function-local static, so BasePath and SyncCommits are
  // read only then and every caller shares one provider.
  static std::shared_ptr<DiskProvider> provider = [] {
    klog::Info("Initializing disk provider. basePath: " + BasePath());
    return std::make_shared<DiskProvider>(BasePath(), storage::SystemNow, SyncCommits());
  }();
  return provider;
}

// Carries an int64 in a Time as that many nanoseconds since the epoch, and TimeToSize reads the
// count back.
storage::Time SizeToTime(int64_t size) {
  return storage::Time(
      std::chrono::duration_cast<storage::Time::duration>(std::chrono::nanoseconds(size)));
}

int64_t TimeToSize(storage::Time t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

}  // namespace disk
