// Log directories, file names and the creation of log files and their links.
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "klog/logging.h"
#include "platform/fmt/fmt.h"

namespace klog {
namespace detail {
namespace {

// At start-up an existing file is continued; a rotation starts the file afresh.
errors::Result<int> openOrCreate(const std::string& name, bool startup) {
  // At start-up O_APPEND keeps what an earlier run under the same name wrote; on rotation O_TRUNC
  // empties the file, which is why rotation asks unusedName for a fresh name. The 0666 mode is
  // still narrowed by the umask.
  int flags = O_RDWR | O_CREAT | O_CLOEXEC | (startup ? O_APPEND : O_TRUNC);
  int fd = open(name.c_str(), flags, 0666);
  if (fd < 0) return std::unexpected(pathError("open", name, errno));
  return fd;
}

// A name in dir for a new file that is not there yet: name itself, or name.1, name.2, ...
// Names have a resolution of one second, so two rotations within one second would otherwise
// truncate the file just closed when it was not compressed away.
std::string unusedName(const std::string& dir, const std::string& name) {
  std::string candidate = name;
  // The loop probes dir plus candidate with access(F_OK); with name and name.1 both present it
  // tries name.2 and stops there.
  for (int n = 1; access((dir + "/" + candidate).c_str(), F_OK) == 0; ++n) {
    candidate = fmt::Sprintf("%s.%d", name, n);
  }
  return candidate;
}

// The directories in order of preference: log_dir when it is set, then TMPDIR when it is set and
// non-empty, else the fallback. The list therefore holds one or two entries.
std::vector<std::string> createLogDirs(const std::string& logDir, const std::string& fallback) {
  std::vector<std::string> dirs;
  if (!logDir.empty()) dirs.push_back(logDir);
  const char* tmp = std::getenv("TMPDIR");
  dirs.push_back(tmp != nullptr && *tmp != '\0' ? tmp : fallback);
  return dirs;
}

}  // namespace

errors::Error pathError(std::string_view op, std::string_view path, int err) {
  return errors::New(fmt::Sprintf("%s %s: %s", op, path, std::strerror(err)));
}

// localtime_r is the reentrant form, so concurrent callers do not share localtime's static buffer.
struct tm localTime(Clock::time_point t) {
  time_t secs = Clock::to_time_t(t);
  struct tm tm {};
  localtime_r(&secs, &tm);
  return tm;
}

// gethostname is given one byte less than the zeroed buffer, so the last byte ends the string even
// when the name is cut short. The host is cut at its first dot: "db1.corp" gives "db1".
identity processIdentity() {
  identity id;
  id.pid = static_cast<int>(getpid());
  id.program = program_invocation_short_name;
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) == 0 && host[0] != '\0') {
    id.host = host;
    id.host = id.host.substr(0, id.host.find('.'));
  } else {
    id.host = "unknownhost";
  }
  return id;
}

// Any lookup error, a missing entry or an empty name gives "unknownuser"; the 4096-byte buffer
// holds the strings that pw points into.
std::string userName() {
  struct passwd pw {
  }, *found = nullptr;
  char buf[4096];
  if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &found) != 0 || found == nullptr ||
      pw.pw_name == nullptr || pw.pw_name[0] == '\0') {
    return "unknownuser";
  }
  return pw.pw_name;
}

// When log_file is set, every severity opens that one path and no link is made. Otherwise each
// directory is tried in order, the first one that opens wins, and if all fail the error of the
// last one is returned.
errors::Result<std::pair<int, std::string>> loggingT::create(std::string_view tag,
                                                             Clock::time_point t, bool startup) {
  if (!logFile.empty()) {
    auto fd = openOrCreate(logFile, startup);
    if (!fd) return std::unexpected(fmt::Errorf("log: unable to create log: %w", fd.error()));
    return std::pair{*fd, logFile};
  }
  if (!logDirs) logDirs = createLogDirs(logDir, fallbackDir);
  if (logDirs->empty()) return std::unexpected(errors::New("log: no log dirs"));
  auto [name, link] = LogName(tag, t);
  errors::Error lastErr;
  for (const std::string& dir : *logDirs) {
    // At start-up the plain name is reused and appended to; a rotation picks a name that is not
    // yet present in this directory.
    std::string fileName = startup ? name : unusedName(dir, name);
    std::string path = dir + "/" + fileName;
    auto fd = openOrCreate(path, startup);
    if (!fd) {
      lastErr = fd.error();
      continue;
    }
    std::string symlink = dir + "/" + link;
    // The old link is removed first because symlink fails on an existing path. The link target is
    // the bare file name, so it resolves within the same directory. A failure to make the link is
    // ignored.
    unlink(symlink.c_str());
    (void)::symlink(fileName.c_str(), symlink.c_str());
    return std::pair{*fd, path};
  }
  return std::unexpected(fmt::Errorf("log: cannot create log: %w", lastErr));
}

}  // namespace detail

std::pair<std::string, std::string> LogName(std::string_view tag,
                                            std::chrono::system_clock::time_point t) {
  // The user is looked up at most once per process, and only when none is set yet, so a user given
  // through SetIdentityForTesting is kept.
  detail::loggingT& l = detail::logging();
  std::call_once(l.userOnce, [&l] {
    if (!l.id.user) l.id.user = detail::userName();
  });
  struct tm tm = detail::localTime(t);
  // tm_year counts from 1900 and tm_mon from 0, hence the offsets. The name also holds seconds and
  // the pid, so two processes never share a name.
  std::string name = fmt::Sprintf("%s.%s.%s.log.%s.%04d%02d%02d-%02d%02d%02d.%d", l.id.program,
                                  l.id.host, *l.id.user, tag, tm.tm_year + 1900, tm.tm_mon + 1,
                                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, l.id.pid);
  return {name, fmt::Sprintf("%s.%s", l.id.program, tag)};
}

}  // namespace klog
