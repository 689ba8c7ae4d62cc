/*
 * Wraps system-call results as errors naming the call and the path, converts stat times to time
 * points, and lists directories in sorted order.
 */
#include "platform/fsutil/fsutil.h"

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/fmt/fmt.h"

namespace fsutil {

errors::Error SysError(std::string_view op, std::string_view path, int err) {
  // SysError("open", "/x", ENOENT) gives "open /x: " followed by the system's text for ENOENT.
  return fmt::Errorf("%s %s: %s", op, path, std::string(std::strerror(err)));
}

std::chrono::system_clock::time_point ModTime(const struct stat& st) {
  // Whole seconds plus nanoseconds, cast to the system clock's resolution.
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

errors::Result<std::vector<std::string>> ReadDirNames(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return std::unexpected(SysError("open", dir, errno));
  std::vector<std::string> names;
  // readdir returns entries in no set order, hence the sort. A readdir failure simply ends the
  // loop, leaving the names read so far.
  while (struct dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace fsutil
