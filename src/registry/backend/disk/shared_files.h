// SharedFiles opens files for reading so that every reader of one file shares one descriptor:
// thousands of downloads of one image hold one descriptor between them rather than one each.
// Each reader keeps its own position. Safe for concurrent use.
#pragma once

#include <sys/types.h>

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "platform/errors/errors.h"
#include "registry/storage/stream.h"

namespace disk {

namespace detail {
struct SharedDescriptor;
}  // namespace detail

class SharedFiles {
 public:
  // Opens the regular file at path. A descriptor still open for the file path names now (the
  // same device and inode) is shared; a file replaced under the path gets one of its own. A
  // missing file, or anything that is not a regular file, is a storage::NotFoundError.
  errors::Result<std::unique_ptr<storage::Stream>> Open(const std::string& path);

 private:
  // Forgets the files no reader holds any more. REQUIRES: mu_ held.
  void SweepLocked();

  std::mutex mu_;
  std::unordered_map<std::string, std::weak_ptr<const detail::SharedDescriptor>> open_;
  size_t sweep_at_ = kFirstSweep;
  static constexpr size_t kFirstSweep = 1024;
};

}  // namespace disk
