// The disk backend's settings on the program's flag set.
#pragma once

#include <string>

namespace flag {
class FlagSet;
}

namespace disk {

// Defines "base-path", "vm-dir-path", "image-dir-path", "state-file-dir-path" and
// "sync-commits" on fs. Call once, before parsing.
void InitFlags(flag::FlagSet& fs);

// The values of the settings (their defaults until the flag set is parsed).
const std::string& BasePath();
const std::string& VmDirPath();
const std::string& ImageDirPath();
const std::string& StateFileDirPath();
bool SyncCommits();

}  // namespace disk
