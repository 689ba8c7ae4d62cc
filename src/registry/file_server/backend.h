// What the file routes need from a store of plain files. Paths are relative to the files root;
// a path with a ".." element is refused by every operation, and one holding a control character
// with an InvalidNameError, as is a name longer than the file system allows (names.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/context/context.h"
#include "platform/errors/errors.h"
#include "platform/io/io.h"

namespace file_server {

// One directory entry as a listing shows it.
struct FileInfo {
  std::string Name;
  bool IsDir = false;
  int64_t Size = 0;
  std::chrono::system_clock::time_point ModTime;
};

struct OpenedFile {
  std::unique_ptr<io::ReadSeekCloser> File;
  std::chrono::system_clock::time_point ModTime;
};

class Backend {
 public:
  virtual ~Backend() = default;
  // Bytes available to the service on the file system of the files root.
  virtual errors::Result<int64_t> GetFreeSpace() = 0;
  // Whether path names a directory (false for a missing path).
  virtual errors::Result<bool> IsDirectory(const std::string& path) = 0;
  // The entries of a directory, links not followed, newest first.
  virtual errors::Result<std::vector<FileInfo>> ListFiles(const std::string& path) = 0;
  // A regular file for reading, with its modification time.
  virtual errors::Result<OpenedFile> OpenFile(const std::string& path) = 0;
  // Opens path with the open(2) flags plus O_CREAT, creating its parent directories. A path in
  // the log store's directory (or the directory itself, also through symbolic links) is a
  // LogStorePathError (names.h) before anything is created. Running out of space, here or in the
  // writer's writes, carries storage::ErrNoSpace.
  virtual errors::Result<std::unique_ptr<io::WriteCloser>> OpenFileForWriting(
      const std::string& path, int flags) = 0;
  // Removes the file at path (what is left of an upload that failed).
  virtual errors::Error RemoveFile(const std::string& path) = 0;
};

}  // namespace file_server
