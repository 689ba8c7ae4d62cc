// Small file-system helpers over the system calls: errors that name the call and the path,
// modification times as time points, and directory listings.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/errors.h"

namespace fsutil {

// "<op> <path>: <system text for err>".
errors::Error SysError(std::string_view op, std::string_view path, int err);

// The modification time in st, to the nanosecond.
std::chrono::system_clock::time_point ModTime(const struct stat& st);

// The names in a directory without "." and "..", sorted.
errors::Result<std::vector<std::string>> ReadDirNames(const std::string& dir);

}  // namespace fsutil
