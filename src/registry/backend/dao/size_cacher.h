// sizeCacher: in-memory sizes of templates and versions, each kept next to the time point that the
// measured object reported as its last change. An entry is served only while that time point is
// exactly the same, and a size of 0 counts as a miss. Entries are never removed. Thread-safe: one
// lock guards both maps and is held while the object's last change is asked for.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "registry/storage/time.h"

namespace dao {

// Answers the measured object's last change; the zero time point when it cannot be read.
using LastUpdatedFunc = std::function<storage::Time()>;

struct vmSize {
  int64_t size = 0;
  storage::Time lastUpdated;
};

// The key of a version: the template id followed directly by the decimal version number.
std::string versionKey(const std::string& vm_id, int64_t number);

class sizeCacher {
 public:
  // The cached size, or 0 on a miss or when the object changed since.
  int64_t getCachedVersionSize(const std::string& version_key, const LastUpdatedFunc& last_updated);
  int64_t getCachedTemplateSize(const std::string& vm_id, const LastUpdatedFunc& last_updated);
  void setCachedVersionSize(const std::string& version_key, int64_t size,
                            const LastUpdatedFunc& last_updated);
  void setCachedTemplateSize(const std::string& vm_id, int64_t size,
                             const LastUpdatedFunc& last_updated);

 private:
  static int64_t lookup(const std::map<std::string, vmSize>& sizes, const std::string& key,
                        const LastUpdatedFunc& last_updated);

  std::map<std::string, vmSize> templates;
  std::map<std::string, vmSize> versions;
  std::mutex lock;
};

}  // namespace dao
