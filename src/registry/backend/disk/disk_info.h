// Capacity of the file system holding a path: "df" first, the file-system statistics otherwise.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/context/context.h"
#include "registry/storage/storage.h"

namespace disk {

// Total and free bytes of the file system holding path; {0, 0} when neither way works.
storage::Capacity GetDiskInfo(const context::Context& ctx, const std::string& path);

// The words of a line: maximal runs of non-space characters each followed by a space (0x20); a
// run at the very end of the line is not a word.
std::vector<std::string_view> dfWords(std::string_view line);

// Total and free bytes from the output of "df PATH": the second line must hold exactly five
// words, the second and fourth being counts of 1 KiB blocks.
std::optional<storage::Capacity> parseDfOutput(std::string_view output);

}  // namespace disk
