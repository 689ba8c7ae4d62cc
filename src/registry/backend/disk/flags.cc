/*
 * Keeps the disk backend's settings in one Settings object, binds each field to a flag in
 * InitFlags, and reads them back through the accessors. The flag set is given each field's address
 * and writes parsed values into it, so the accessors answer the defaults before parsing and the
 * parsed values after.
 */
#include "registry/backend/disk/flags.h"

#include "kivoCloud/utils/flag/flag.h"

namespace disk {
namespace {

struct Settings {
  std::string basePath = ".";
  std::string vmDirPath = "vm_dir";
  std::string imageDirPath = "images_dir";
  std::string stateFileDirPath = "state_file_dir";
  bool syncCommits = true;
};

// A function-local static is built on the first call, so InitFlags and the accessors reach the
// same object whatever the order of static initialization.
Settings& settings() {
  static Settings s;
  return s;
}

}  // namespace

void InitFlags(flag::FlagSet& fs) {
  Settings& s = settings();
  fs.StringVar(&s.basePath, "base-path", s.basePath, "Set the registry data's base path");
  fs.StringVar(&s.vmDirPath, "vm-dir-path", s.vmDirPath,
               "Set the path to put vm directory (relative to base)");
  fs.StringVar(&s.imageDirPath, "image-dir-path", s.imageDirPath,
               "Set the path to put images directory (relative to base)");
  fs.StringVar(&s.stateFileDirPath, "state-file-dir-path", s.stateFileDirPath,
               "Set the path to put the state files directory (relative to base)");
  fs.BoolVar(&s.syncCommits, "sync-commits", s.syncCommits,
             "Sync every file and directory of a push to disk before its version is committed");
}

const std::string& BasePath() { return settings().basePath; }
const std::string& VmDirPath() { return settings().vmDirPath; }
const std::string& ImageDirPath() { return settings().imageDirPath; }
const std::string& StateFileDirPath() { return settings().stateFileDirPath; }
bool SyncCommits() { return settings().syncCommits; }

}  // namespace disk
