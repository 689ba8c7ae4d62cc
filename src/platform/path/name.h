// Names of single directory entries: the one rule for whether a name taken from outside (a
// template id, an uploaded file's name) can stand as one element of a path.
#pragma once

#include <string_view>

namespace path {

// IsName reports whether name names exactly one entry of a directory: it is not empty, not "."
// or "..", and holds no "/", "\" or NUL byte.
bool IsName(std::string_view name);

// HasControl reports whether text holds an ASCII control character (below 0x20, or 0x7F).
bool HasControl(std::string_view text);

}  // namespace path
