// Disk stores in a fresh temporary directory, and helpers to lay out and inspect trees by hand.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "registry/backend/disk/backend.h"
#include "registry/backend/disk/image_backend.h"
#include "testutil/temp_dir.h"

namespace disk::testing {

namespace fs = std::filesystem;

using TempDir = testutil::TempDir;

struct DiskStores {
  std::shared_ptr<TempDir> dir;
  std::shared_ptr<DiskProvider> provider;
  std::shared_ptr<Backend> vms;
  std::shared_ptr<ImageBackend> images;
  std::shared_ptr<ImageBackend> stateFiles;
};

// Stores with the default directory names under base (a fresh directory when empty).
inline DiskStores MakeDiskStores(storage::NowFunc now = storage::SystemNow) {
  DiskStores s;
  s.dir = std::make_shared<TempDir>();
  s.provider = std::make_shared<DiskProvider>(s.dir->path().string(), std::move(now));
  s.images = *NewImageBackend(s.provider, "images_dir");
  s.stateFiles = *NewImageBackend(s.provider, "state_file_dir");
  s.vms = *NewDiskBackend(s.provider, s.images, s.stateFiles, "vm_dir");
  return s;
}

inline void WriteText(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

inline std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

// Modification time in nanoseconds since the epoch.
inline int64_t MtimeNanos(const fs::path& path) {
  struct stat st;
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec;
}

inline void SetMtimeNanos(const fs::path& path, int64_t ns) {
  timespec t{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
  timespec times[2] = {t, t};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// An empty marker file dated ns after the epoch.
inline void Marker(const fs::path& path, int64_t ns) {
  WriteText(path, "");
  SetMtimeNanos(path, ns);
}

}  // namespace disk::testing
