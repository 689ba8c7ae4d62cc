/*
 * Resolves the client's settings. ParseConfig reads the key = value config file, ConfigDir locates
 * it, and Resolve merges flags, environment and file keys in that order of precedence, falling
 * back to the default URL and, when no token came another way, to the saved token file.
 * LoadSettings connects these to the real environment; SaveToken writes the token file that a
 * later Resolve reads.
 */
#include "client/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/encoding/base64.h"
#include "platform/fmt/fmt.h"
#include "platform/fsutil/fsutil.h"

namespace client {
namespace {

// Unset and empty variables both count as absent, so an empty KIVO_URL does not hide the file's
// url.
std::optional<std::string> Getenv(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

// Carriage returns are trimmed only at the end, so CRLF files read like LF ones.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

errors::Result<std::string> ReadSmallFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(fmt::Errorf("open %s: %s", path, std::strerror(errno)));
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

errors::Result<std::map<std::string, std::string>> ParseConfig(std::string_view text) {
  std::map<std::string, std::string> out;
  int number = 0;
  // start <= size lets a last line without a newline be read; after a final newline start equals
  // size, giving one empty line that is skipped.
  for (size_t start = 0; start <= text.size();) {
    size_t end = text.find('\n', start);
    if (end == text.npos) end = text.size();
    std::string_view line = Trim(text.substr(start, end - start));
    start = end + 1;
    ++number;
    // Only whole lines starting with # after trimming are comments; a # after a value stays part
    // of it.
    if (line.empty() || line.front() == '#') continue;
    size_t eq = line.find('=');
    if (eq == line.npos) {
      return std::unexpected(fmt::Errorf("config line %d: want key = value", number));
    }
    std::string_view value = Trim(line.substr(eq + 1));
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    // A repeated key keeps its last value.
    out[std::string(Trim(line.substr(0, eq)))] = std::string(value);
  }
  return out;
}

std::string ConfigDir(const std::function<std::optional<std::string>(const char*)>& env) {
  // Without XDG_CONFIG_HOME, HOME is used, and without both the path becomes ./.config/kivo.
  if (auto xdg = env("XDG_CONFIG_HOME")) return *xdg + "/kivo";
  return env("HOME").value_or(".") + "/.config/kivo";
}

errors::Result<Settings> Resolve(const Flags& flags,
                                 const std::function<std::optional<std::string>(const char*)>& env,
                                 const std::map<std::string, std::string>& file) {
  auto from_file = [&](const char* key) -> std::string {
    auto it = file.find(key);
    return it == file.end() ? "" : it->second;
  };
  // Answers the first non-empty value in the order written, or "" when all are empty.
  auto first = [](std::initializer_list<std::string> values) {
    for (const auto& v : values) {
      if (!v.empty()) return v;
    }
    return std::string();
  };
  Settings s;
  s.url =
      first({flags.url, env("KIVO_URL").value_or(""), from_file("url"), std::string(kDefaultUrl)});
  while (s.url.ends_with('/')) s.url.pop_back();
  s.cacert = first({flags.cacert, from_file("cacert")});
  s.cert = first({flags.cert, from_file("cert")});
  s.key = first({flags.key, from_file("key")});
  // Only the exact text "true" in the file enables it; the file cannot turn the flag off.
  s.insecure = flags.insecure || from_file("insecure") == "true";
  // Only the first source present counts: --token, then --root-token as Basic credentials for user
  // root, then KIVO_TOKEN, then the token file.
  if (!flags.token.empty()) {
    s.authorization = "Bearer " + flags.token;
  } else if (!flags.root_token.empty()) {
    s.authorization = "Basic " + base64::StdEncode("root:" + flags.root_token);
  } else if (auto token = env("KIVO_TOKEN")) {
    s.authorization = "Bearer " + *token;
  } else {
    std::string path = first({from_file("token_file"), ConfigDir(env) + "/token"});
    // A missing token file means no credentials, not an error; an existing but unreadable one is
    // an error.
    if (std::filesystem::exists(path)) {
      auto token = ReadSmallFile(path);
      if (!token) return std::unexpected(token.error());
      // Trim leaves newlines, which the loop below removes, so the newline SaveToken appends does
      // not reach the header.
      std::string_view t = Trim(*token);
      while (!t.empty() && t.back() == '\n') t.remove_suffix(1);
      if (!t.empty()) s.authorization = "Bearer " + std::string(t);
    }
  }
  return s;
}

errors::Result<Settings> LoadSettings(const Flags& flags) {
  std::string path = ConfigDir(Getenv) + "/config";
  std::map<std::string, std::string> file;
  // No config file gives an empty map; a parse error is prefixed with the file's path.
  if (std::filesystem::exists(path)) {
    auto text = ReadSmallFile(path);
    if (!text) return std::unexpected(text.error());
    auto parsed = ParseConfig(*text);
    if (!parsed) return std::unexpected(fmt::Errorf("%s: %w", path, parsed.error()));
    file = std::move(*parsed);
  }
  return Resolve(flags, Getenv, file);
}

errors::Result<std::string> SaveToken(const std::string& token) {
  std::string dir = ConfigDir(Getenv);
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected(fmt::Errorf("create %s: %s", dir, ec.message()));
  std::string path = dir + "/token";
  std::string tmp = path + ".tmp";
  // The token goes to a .tmp file with mode 0600 and is then renamed over the token file, so a
  // reader sees the old token or the whole new one.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(fsutil::SysError("open", tmp, errno));
  std::string line = token + "\n";
  bool ok = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  // errno is saved before close, which may change it.
  int err = errno;
  ::close(fd);
  if (!ok) return std::unexpected(fsutil::SysError("write", tmp, err));
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    return std::unexpected(fsutil::SysError("rename", path, errno));
  }
  return path;
}

}  // namespace client
