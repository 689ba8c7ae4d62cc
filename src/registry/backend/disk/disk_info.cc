/*
 * Measures the file system holding a path by running df and parsing the second line of its output.
 * It falls back to statvfs when df cannot start, exits non-zero or prints a line that does not
 * parse.
 */
#include "registry/backend/disk/disk_info.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "platform/strconv/strconv.h"

// Handed to posix_spawnp so df runs with this process's environment.
extern char** environ;

namespace disk {
namespace {

// The standard output of "df path", or nothing when it could not run or failed.
std::optional<std::string> RunDf(const std::string& path) {
  int fds[2];
  // O_CLOEXEC keeps both pipe ends out of df. The dup2 action gives df its own copy of the write
  // end as standard output, and exec does not close that copy.
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  std::string program = "df";
  // A path that begins with "-" would read as an option.
  std::string arg = path.starts_with('-') ? "./" + path : path;
  char* argv[] = {program.data(), arg.data(), nullptr};
  pid_t pid;
  int rc = ::posix_spawnp(&pid, "df", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  // The parent's write end is already closed, so read reaches end of file once df exits and its
  // stdout closes.
  if (rc != 0) {
    ::close(fds[0]);
    return std::nullopt;
  }
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // If df is killed by a signal or exits non-zero, this returns nothing and GetDiskInfo falls back
  // to statvfs.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return out;
}

}  // namespace

std::vector<std::string_view> dfWords(std::string_view line) {
  std::vector<std::string_view> words;
  size_t start = 0;
  for (size_t i = 0; i < line.size(); ++i) {
    if (line[i] != ' ') continue;
    if (i > start) words.push_back(line.substr(start, i - start));
    start = i + 1;
  }
  return words;
}

std::optional<storage::Capacity> parseDfOutput(std::string_view output) {
  size_t first_end = output.find('\n');
  if (first_end == std::string_view::npos) return std::nullopt;
  std::string_view second = output.substr(first_end + 1);
  second = second.substr(0, second.find('\n'));
  std::vector<std::string_view> words = dfWords(second);
  // A typical line "/dev/sda1 1000 400 600 40% /" gives five words, because the mount point at the
  // end has no trailing space. A mount point with a space in it, or a wrapped line, changes the
  // count and is rejected.
  if (words.size() != 5) return std::nullopt;
  strconv::Parsed<int64_t> total = strconv::ParseInt(words[1], 10, 64);
  strconv::Parsed<int64_t> free = strconv::ParseInt(words[3], 10, 64);
  if (total.err || free.err) return std::nullopt;
  // df reports 1 KiB blocks, so 1000 total and 600 available become {1024000, 614400} bytes.
  return storage::Capacity{total.value * 1024, free.value * 1024};
}

storage::Capacity GetDiskInfo(const context::Context&, const std::string& path) {
  if (std::optional<std::string> out = RunDf(path)) {
    if (std::optional<storage::Capacity> capacity = parseDfOutput(*out)) return *capacity;
  }
  struct statvfs st;
  if (::statvfs(path.c_str(), &st) != 0) return {};
  // Free here comes from f_bfree, which counts blocks reserved for the superuser, whereas df's
  // fourth column counts only what ordinary users can use.
  return storage::Capacity{static_cast<int64_t>(st.f_blocks * st.f_frsize),
                           static_cast<int64_t>(st.f_bfree * st.f_frsize)};
}

}  // namespace disk
